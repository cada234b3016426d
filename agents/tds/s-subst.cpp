// Literal substitution of parameter markers (module "s-exec").
//
// A client value never becomes SQL text unchecked: a value bound with a
// numeric SQL type must read as a number and is written bare; a value bound
// as binary must be hex digits and is written 0x...; everything else is a
// quoted string literal with its quotes doubled. Numbers are written in the
// C locale whatever the process's locale, and dates in the one form every
// server reads alike whatever its date format ('yyyymmdd hh:mm:ss.mmm').
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "agents/tds/s-param.h"
#include "datamodel/errmsg.h"
#include "foundation/tnvwide.h"

namespace tnv {

namespace {

bool IsNumericSql(int32_t t) { return (t >= 2 && t <= 8) || t == -5 || t == -6 || t == -7; }
bool IsBinarySql(int32_t t) { return t == -2 || t == -3 || t == -4; }
// SQL types whose literal takes the national prefix.
bool IsNationalSql(int32_t t)
{
    switch (t) {
    case 1: case 9: case 10: case 11: case 12: case -1: case -8: case -9: case -10: case 91: case 92: case 93:
        return true;
    default:
        return false;
    }
}

// Whether s (already stripped of what the type allows to strip) reads as a
// number: blanks, a sign, digits with one point, an exponent, blanks.
bool ReadsAsNumber(const std::string &s, std::string *out)
{
    size_t i = 0, n = s.size();
    while (i < n && (s[i] == ' ' || s[i] == '\t'))
        i++;
    while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        n--;
    size_t start = i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        i++;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9')
        i++, digits++;
    if (i < n && s[i] == '.') {
        i++;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            i++, digits++;
    }
    if (!digits)
        return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            i++;
        size_t ed = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            i++, ed++;
        if (!ed)
            return false;
    }
    if (i != n)
        return false;
    out->assign(s, start, n - start);
    return true;
}

void AppendHex(std::string *out, const unsigned char *b, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    out->append("0x");
    for (size_t i = 0; i < n; i++) {
        out->push_back(hex[b[i] >> 4]);
        out->push_back(hex[b[i] & 15]);
    }
}

void AppendQuoted(std::string *out, const std::string &text, bool national)
{
    if (national)
        out->push_back('N');
    out->push_back('\'');
    for (char ch : text) {
        out->push_back(ch);
        if (ch == '\'')
            out->push_back('\'');
    }
    out->push_back('\'');
}

// A float in the C locale: shortest form that reads back the same, or fixed
// with the bind's scale when bound as NUMERIC or DECIMAL.
int FloatLiteral(double v, bool asDecimal, int scale, std::string *out)
{
    if (std::isnan(v) || std::isinf(v))
        return TNV_ERR_NUMERIC_RANGE;
    char buf[400];
    std::to_chars_result r;
    if (asDecimal)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, scale < 0 ? 0 : scale);
    else
        r = std::to_chars(buf, buf + sizeof buf, v);
    if (r.ec != std::errc())
        return TNV_ERR_NUMERIC_RANGE;
    out->append(buf, r.ptr);
    return TNV_OK;
}

// The characters of a character cell, in the encoding the server is sent.
int CellText(const SybConn *c, const Coldata *col, const unsigned char *cell, std::string *text)
{
    // SQL text cannot carry a NUL: the statement would end inside the
    // literal (or the conversion would cut the value there).
    auto narrow = [&](const char *s, size_t n) -> int {
        if (std::memchr(s, 0, n))
            return TNV_ERR_CAST_VALUE;
        if (c->utf8) {
            std::string tmp(s, n);
            char *u = SQL_AtoU8(tmp.c_str(), -3);
            if (!u)
                return TNV_ERR_CAST_VALUE;
            text->assign(u);
            std::free(u);
        } else {
            text->assign(s, n);
        }
        return TNV_OK;
    };
    auto wide = [&](const wchar_t *w, size_t n) -> int {
        if (std::wmemchr(w, 0, n))
            return TNV_ERR_CAST_VALUE;
        std::wstring tmp(w, n);
        char *s = c->utf8 ? strdup_WtoU8(tmp.c_str()) : strdup_W2A(tmp.c_str());
        // A character the locale's encoding cannot hold is refused rather
        // than sent as something else.
        if (!s)
            return TNV_ERR_CAST_VALUE;
        text->assign(s);
        std::free(s);
        return TNV_OK;
    };
    switch (col->type) {
    case CTYPE_CHR:
    case CTYPE_VCHR:
        return narrow(reinterpret_cast<const char *>(cell), strnlen(reinterpret_cast<const char *>(cell), col->len));
    case CTYPE_LCHR: {
        auto *l = reinterpret_cast<const c_lchr *>(cell);
        return narrow(l->data ? l->data : "", l->data ? l->len : 0);
    }
    case CTYPE_VCHR8: {
        auto *v = reinterpret_cast<const c_vchr8 *>(cell);
        return narrow(v->data, v->len < col->len ? v->len : col->len - 1);
    }
    case CTYPE_VCHR16: {
        auto *v = reinterpret_cast<const c_vchr16 *>(cell);
        return narrow(v->data, v->len + 2u <= col->len ? v->len : col->len - 2);
    }
    case CTYPE_VCHR32: {
        auto *v = reinterpret_cast<const c_vchr32 *>(cell);
        return narrow(v->data, v->len <= col->len - 4 ? v->len : col->len - 4);
    }
    case CTYPE_WCHR:
    case CTYPE_WVCHR: {
        auto *w = reinterpret_cast<const wchar_t *>(cell);
        return wide(w, wcsnlen(w, col->len / sizeof(wchar_t)));
    }
    case CTYPE_WVCHR32: {
        auto *v = reinterpret_cast<const c_wvchr32 *>(cell);
        size_t room = (col->len - 4) / sizeof(wchar_t);
        return wide(v->data, v->len <= room ? v->len : room);
    }
    default:
        return TNV_ERR_NOT_CAPABLE;
    }
}

bool IsCharCType(ctype_t t)
{
    switch (t) {
    case CTYPE_CHR: case CTYPE_VCHR: case CTYPE_LCHR: case CTYPE_VCHR8: case CTYPE_VCHR16: case CTYPE_VCHR32:
    case CTYPE_WCHR: case CTYPE_WVCHR: case CTYPE_WVCHR32:
        return true;
    default:
        return false;
    }
}

// The literal of one cell.
int Literal(const SybCursor *cur, const Coldata *col, int32_t row, const SybBind *bind, std::string *out)
{
    const SybConn *c = cur->conn;
    if (col->ind && col->ind[row] != IND_VALUE) {
        out->append("NULL");
        return TNV_OK;
    }
    const unsigned char *cell = Dataset_Cell(col, row);
    int32_t sqlType = bind ? bind->sqlType : 0;
    if (IsCharCType(col->type)) {
        std::string text;
        int rc = CellText(c, col, cell, &text);
        if (rc != TNV_OK)
            return rc;

        if (bind && IsNumericSql(sqlType)) {
            if ((sqlType == 2 || sqlType == 3) && (col->type == CTYPE_CHR || col->type == CTYPE_VCHR)) {
                std::string bare;
                for (char ch : text)
                    if (ch != ',')
                        bare.push_back(ch);
                text.swap(bare);
            }
            std::string num;
            if (!ReadsAsNumber(text, &num))
                return TNV_ERR_CAST_VALUE;
            out->append(num);
            return TNV_OK;
        }
        if (bind && IsBinarySql(sqlType)) {
            // Character data for a binary column is hex digits, as ODBC
            // converts it; anything else is not a value of the type.
            size_t i = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
            std::string digits;
            for (; i < text.size(); i++) {
                char ch = text[i];
                if (!std::isxdigit(static_cast<unsigned char>(ch)))
                    return TNV_ERR_CAST_VALUE;
                digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            }
            out->append("0x");
            out->append(digits);
            return TNV_OK;
        }
        AppendQuoted(out, text, c->tds5OrLater && (!bind || IsNationalSql(sqlType)));
        return TNV_OK;
    }
    char buf[96];
    switch (col->type) {
    case CTYPE_BIN:
        AppendHex(out, cell, col->len);
        return TNV_OK;
    case CTYPE_LBIN: {
        auto *l = reinterpret_cast<const c_lbin *>(cell);
        AppendHex(out, l->data, l->data ? l->len : 0);
        return TNV_OK;
    }
    case CTYPE_VBIN8: {
        auto *v = reinterpret_cast<const c_vbin8 *>(cell);
        AppendHex(out, v->data, v->len < col->len ? v->len : col->len - 1);
        return TNV_OK;
    }
    case CTYPE_VBIN16: {
        auto *v = reinterpret_cast<const c_vbin16 *>(cell);
        AppendHex(out, v->data, v->len + 2u <= col->len ? v->len : col->len - 2);
        return TNV_OK;
    }
    case CTYPE_VBIN32: {
        auto *v = reinterpret_cast<const c_vbin32 *>(cell);
        AppendHex(out, v->data, v->len <= col->len - 4 ? v->len : col->len - 4);
        return TNV_OK;
    }
    case CTYPE_BIT:
        out->append(*cell ? "CONVERT(BIT,1)" : "CONVERT(BIT,0)");
        return TNV_OK;
    case CTYPE_SGN8: std::snprintf(buf, sizeof buf, "%d", *reinterpret_cast<const int8_t *>(cell)); break;
    case CTYPE_SGN16: std::snprintf(buf, sizeof buf, "%d", *reinterpret_cast<const int16_t *>(cell)); break;
    case CTYPE_SGN32: std::snprintf(buf, sizeof buf, "%d", *reinterpret_cast<const int32_t *>(cell)); break;
    case CTYPE_UNS8: std::snprintf(buf, sizeof buf, "%u", *cell); break;
    case CTYPE_UNS16: std::snprintf(buf, sizeof buf, "%u", *reinterpret_cast<const uint16_t *>(cell)); break;
    case CTYPE_UNS32: std::snprintf(buf, sizeof buf, "%u", *reinterpret_cast<const uint32_t *>(cell)); break;
    case CTYPE_FLT32:
    case CTYPE_FLT64: {
        double v = col->type == CTYPE_FLT32 ? *reinterpret_cast<const float *>(cell)
                                            : *reinterpret_cast<const double *>(cell);
        if (col->type == CTYPE_FLT32 && !(bind && (sqlType == 2 || sqlType == 3))) {
            // The float's own shortest form, not the double's.
            float f = *reinterpret_cast<const float *>(cell);
            if (std::isnan(f) || std::isinf(f))
                return TNV_ERR_NUMERIC_RANGE;
            std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
            out->append(buf, r.ptr);
            return TNV_OK;
        }
        return FloatLiteral(v, bind && (sqlType == 2 || sqlType == 3), bind ? bind->scale : 0, out);
    }
    case CTYPE_DATE: {
        auto *d = reinterpret_cast<const c_date *>(cell);
        std::snprintf(buf, sizeof buf, "'%04u%02u%02u'", static_cast<unsigned>(d->year) % 10000u,
                      d->month % 100u, d->day % 100u);
        break;
    }
    case CTYPE_TIME: {
        auto *t = reinterpret_cast<const c_time *>(cell);
        std::snprintf(buf, sizeof buf, "'%02u:%02u:%02u'", t->hour % 100u, t->minute % 100u, t->second % 100u);
        break;
    }
    case CTYPE_TIMESTAMP: {
        auto *t = reinterpret_cast<const c_timestamp *>(cell);
        std::snprintf(buf, sizeof buf, "'%04u%02u%02u %02u:%02u:%02u.%03lu'",
                      static_cast<unsigned>(t->year) % 10000u, t->month % 100u, t->day % 100u, t->hour % 100u,
                      t->minute % 100u, t->second % 100u, static_cast<unsigned long>(t->fraction / 1000000u) % 1000u);
        break;
    }
    default:
        return TNV_ERR_NOT_CAPABLE;
    }
    out->append(buf);
    return TNV_OK;
}

}  // namespace

int MakeSubstReq(SybCursor *cur, int32_t row)
{
    std::free(cur->substText);
    cur->substText = nullptr;
    const Request &req = cur->common.request;
    const char *native = req.native ? req.native : "";
    if (!req.markers) {
        cur->substText = strdup(native);
        return cur->substText ? TNV_OK : TNV_ERR_MEMORY;
    }
    const Dataset *ds = cur->params;
    if (!ds || ds->ncols < req.markers || row < 0 || row >= ds->nrows)
        return TNV_ERR_PARAM_COUNT;
    std::string out;
    out.reserve(std::strlen(native) + 200);
    uint16_t i = 0;
    for (const char *p = native; *p; p++) {
        if (*p != '\x01') {
            out.push_back(*p);
            continue;
        }
        if (i >= ds->ncols)
            return TNV_ERR_PARAM_COUNT;
        const SybBind *bind = i < cur->nbinds ? &cur->binds[i] : nullptr;
        int rc = Literal(cur, &ds->cols[i], row, bind, &out);
        if (rc != TNV_OK)
            return rc;
        i++;
    }
    cur->substText = strdup(out.c_str());
    return cur->substText ? TNV_OK : TNV_ERR_MEMORY;
}

}  // namespace tnv
