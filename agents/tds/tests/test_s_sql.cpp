// Escape translation: one golden table walked by one
// test body (statement and server -> native text, markers, kind, flags or
// refusal), the codes of parseProcName and SYB_NativeSQL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-glob.h"
#include "agents/tds/s-sql.h"
#include "datamodel/errtable.h"
#include "datamodel/handles.h"
#include "foundation/tnvlog.h"

using namespace tnv;

namespace {

// The connection properties that the expected texts depend on. The TDS version sets the width in
// CONVERT: varchar(8000) with MS7 but 255 with SYB11 and MS4. The server kind and Sybase version
// choose between "*=" conditions in the WHERE and ANSI joins.
struct Srv {
    int32_t kind;
    int32_t sybVersion;
    int32_t tds;
};
const Srv MS7{SYB_SERVER_MICROSOFT, 0, 7};    // SQL Server over TDS 7
const Srv MS4{SYB_SERVER_MICROSOFT, 0, 4};    // SQL Server over TDS 4.2
const Srv SYB11{SYB_SERVER_SYBASE, 11500, 5};  // Sybase 11.5: old-form outer joins
const Srv SYB12{SYB_SERVER_SYBASE, 12500, 5};  // Sybase 12.5: ANSI joins

// Builds a record with no session behind it. Everything but these three fields stays zero, which
// is enough for translating text, so these tests need no server.
SybConn make_conn(const Srv &s)
{
    SybConn c{};
    c.serverKind = s.kind;
    c.sybVersion = s.sybVersion;
    c.tdsMajor = s.tds;
    return c;
}

// Native text with each marker byte shown as ~ (no input below holds a ~).
std::string show(const char *native)
{
    std::string s(native ? native : "(null)");
    for (char &c : s)
        if (c == SYB_MARKER) c = '~';
    return s;
}

// One statement, the server it is meant for and the whole result. Texts are compared in full,
// blanks included, so a change in the spacing of a template shows up in each row that uses it.
struct Golden {
    const char *in;
    Srv srv;
    int rc;            // 0, or the refusal code (the other fields are then unused)
    // Written with ~ for each marker byte, as show() prints it; nullptr in the rows that expect a
    // refusal.
    const char *native;
    // Includes the marker of a return value, which does not appear in the native text: "{?=call
    // dbo.p(?, 'x')}" counts 2 although "dbo.p ~, 'x'" shows one.
    int markers;
    int kind;
    int flags;
};

// Short names that keep the table's rows narrow. The kind comes from the first keyword behind
// leading comments and parentheses, and must be a whole word: "SELECTION" counts as K3, and so
// does the bracketed name "[SELECT]".
constexpr int K1 = REQ_SELECT, K2 = REQ_DML, K3 = REQ_OTHER;
// Compared as an exact set, so an extra flag fails as well. FR comes on top of FC when the call
// has the "?=" form. EXECUTE is dropped from the text and sets FC, while EXEC stays in the text
// and does not.
constexpr int FM = REQ_HAS_MARKERS, FC = REQ_PROC_CALL, FR = REQ_CALL_FORM;

// Rows are independent, each with a fresh connection record and request. Arguments keep their own
// blanks, and a translated function starts with one: "{fn LEFT(s, 3)}" becomes " substring(s,1,
// 3)", where "1," is inserted before the blank that preceded the 3. A marker byte already in the
// input turns into a blank in plain text or comments, but is refused inside quotes or brackets,
// where text is copied unchanged and the byte would pass for a marker.
const Golden kGolden[] = {
    // Markers and quoted strings.
    {"SELECT ? FROM t WHERE a = '?'", MS7, 0, "SELECT ~ FROM t WHERE a = '?'", 1, K1, FM},
    {"SELECT \"?\", ? , 'it''s ?'", MS7, 0, "SELECT \"?\", ~ , 'it''s ?'", 1, K1, FM},
    {"INSERT INTO t VALUES (?, ?, ?)", MS7, 0, "INSERT INTO t VALUES (~, ~, ~)", 3, K2, FM},
    {"   SELECT 1", MS7, 0, "SELECT 1", 0, K1, 0},
    // CR, LF and other control characters; quoted text is copied unchanged.
    {"SELECT 1\r\nFROM t\n", MS7, 0, "SELECT 1\n\nFROM t\n", 0, K1, 0},
    {"SELECT\t1,\x02x", MS7, 0, "SELECT 1, x", 0, K1, 0},
    {"SELECT 'a\tb\r\n'", MS7, 0, "SELECT 'a\tb\r\n'", 0, K1, 0},
    {"SELECT a\x01 b", MS7, 0, "SELECT a  b", 0, K1, 0},
    // Statement kinds and EXECUTE.
    {"((SELECT 1))", MS7, 0, "((SELECT 1))", 0, K1, 0},
    {"SELECTION", MS7, 0, "SELECTION", 0, K3, 0},
    {"update t set a = 1", MS7, 0, "update t set a = 1", 0, K2, 0},
    {"DELETE FROM t WHERE a = ?", MS7, 0, "DELETE FROM t WHERE a = ~", 1, K2, FM},
    {"EXECUTE p 1", MS7, 0, "p 1", 0, K3, FC},
    {"execute   p ?", MS7, 0, "p ~", 1, K3, FM | FC},
    {"EXEC p 1", MS7, 0, "EXEC p 1", 0, K3, 0},
    {"CREATE TABLE t (a int)", MS7, 0, "CREATE TABLE t (a int)", 0, K3, 0},

    // The scalar function table, every row once.
    {"{fn ABS(-1)}", MS7, 0, " abs(-1)", 0, K3, 0},
    {"{fn ACOS(x)}", MS7, 0, " acos(x)", 0, K3, 0},
    {"{fn ASCII(s)}", MS7, 0, " ascii(s)", 0, K3, 0},
    {"{fn ASIN(x)}", MS7, 0, " asin(x)", 0, K3, 0},
    {"{fn ATAN(x)}", MS7, 0, " atan(x)", 0, K3, 0},
    {"{fn ATAN2(y, x)}", MS7, 0, " atn2(y, x)", 0, K3, 0},
    {"{fn CEILING(x)}", MS7, 0, " ceiling(x)", 0, K3, 0},
    {"{fn CHAR(65)}", MS7, 0, " char(65)", 0, K3, 0},
    {"{fn CONCAT(a, b)}", MS7, 0, " ((a) + ( b))", 0, K3, 0},
    {"{fn COS(x)}", MS7, 0, " cos(x)", 0, K3, 0},
    {"{fn COT(x)}", MS7, 0, " cot(x)", 0, K3, 0},
    {"{fn CURDATE()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn CURRENT_DATE()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn CURRENT_TIME()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn CURRENT_TIMESTAMP()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn CURTIME()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn DATABASE()}", MS7, 0, " db_name()", 0, K3, 0},
    {"{fn DAYNAME(d)}", MS7, 0, " datename(weekday,(d))", 0, K3, 0},
    {"{fn DAYOFMONTH(d)}", MS7, 0, " datepart(day,(d))", 0, K3, 0},
    {"{fn DAYOFWEEK(d)}", MS7, 0, " datepart(weekday,(d))", 0, K3, 0},
    {"{fn DAYOFYEAR(d)}", MS7, 0, " datepart(dayofyear,(d))", 0, K3, 0},
    {"{fn DEGREES(x)}", MS7, 0, " degrees(x)", 0, K3, 0},
    {"{fn DIFFERENCE(a, b)}", MS7, 0, " difference(a, b)", 0, K3, 0},
    {"{fn EXP(x)}", MS7, 0, " exp(x)", 0, K3, 0},
    {"{fn FLOOR(x)}", MS7, 0, " floor(x)", 0, K3, 0},
    {"{fn HOUR(t)}", MS7, 0, " datepart(hour,(t))", 0, K3, 0},
    {"{fn IFNULL(a, 0)}", MS7, 0, " isnull(a, 0)", 0, K3, 0},
    {"{fn INSERT(s, 1, 2, 'x')}", MS7, 0, " stuff(s, 1, 2, 'x')", 0, K3, 0},
    {"{fn LCASE(s)}", MS7, 0, " lower(s)", 0, K3, 0},
    {"{fn LEFT(s, 3)}", MS7, 0, " substring(s,1, 3)", 0, K3, 0},
    {"{fn LENGTH(s)}", MS7, 0, " char_length(s)", 0, K3, 0},
    {"{fn LOCATE('a', s)}", MS7, 0, " charindex('a', s)", 0, K3, 0},
    {"{fn LOG(x)}", MS7, 0, " log(x)", 0, K3, 0},
    {"{fn LOG10(x)}", MS7, 0, " log10(x)", 0, K3, 0},
    {"{fn LTRIM(s)}", MS7, 0, " ltrim(s)", 0, K3, 0},
    {"{fn MINUTE(t)}", MS7, 0, " datepart(minute,(t))", 0, K3, 0},
    {"{fn MOD(a, b)}", MS7, 0, " ((a) % ( b))", 0, K3, 0},
    {"{fn MONTH(d)}", MS7, 0, " datepart(month,(d))", 0, K3, 0},
    {"{fn MONTHNAME(d)}", MS7, 0, " datename(month,(d))", 0, K3, 0},
    {"{fn NOW()}", MS7, 0, " getdate()", 0, K3, 0},
    {"{fn PI()}", MS7, 0, " pi()", 0, K3, 0},
    {"{fn POWER(x, 2)}", MS7, 0, " power(x, 2)", 0, K3, 0},
    {"{fn QUARTER(d)}", MS7, 0, " datepart(quarter,(d))", 0, K3, 0},
    {"{fn RADIANS(x)}", MS7, 0, " radians(x)", 0, K3, 0},
    {"{fn RAND()}", MS7, 0, " rand()", 0, K3, 0},
    {"{fn REPEAT(s, 3)}", MS7, 0, " replicate(s, 3)", 0, K3, 0},
    {"{fn RIGHT(s, 2)}", MS7, 0, " right(s, 2)", 0, K3, 0},
    {"{fn ROUND(x, 2)}", MS7, 0, " round(x, 2)", 0, K3, 0},
    {"{fn RTRIM(s)}", MS7, 0, " rtrim(s)", 0, K3, 0},
    {"{fn SECOND(t)}", MS7, 0, " datepart(second,(t))", 0, K3, 0},
    {"{fn SIGN(x)}", MS7, 0, " sign(x)", 0, K3, 0},
    {"{fn SIN(x)}", MS7, 0, " sin(x)", 0, K3, 0},
    {"{fn SOUNDEX(s)}", MS7, 0, " soundex(s)", 0, K3, 0},
    {"{fn SPACE(3)}", MS7, 0, " space(3)", 0, K3, 0},
    // The SQLTSI rows through the interval arguments of TIMESTAMPADD and
    // TIMESTAMPDIFF (the body is rewritten and translated again).
    {"{fn TIMESTAMPADD(SQL_TSI_DAY, 1, d)}", MS7, 0, " dateadd( day ,  1, d)", 0, K3, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_FRAC, 5, d)}", MS7, 0, " dateadd( millisecond ,  5, d)", 0, K3, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_HOUR, 1, d)}", MS7, 0, " dateadd( hour ,  1, d)", 0, K3, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_MINUTE, 1, d)}", MS7, 0, " dateadd( minute ,  1, d)", 0, K3, 0},
    {"{fn TIMESTAMPDIFF(SQL_TSI_MONTH, a, b)}", MS7, 0, " datediff( month ,  a, b)", 0, K3, 0},
    {"{fn TIMESTAMPDIFF(SQL_TSI_QUARTER, a, b)}", MS7, 0, " datediff( quarter ,  a, b)", 0, K3, 0},
    {"{fn TIMESTAMPDIFF(SQL_TSI_SECOND, a, b)}", MS7, 0, " datediff( second ,  a, b)", 0, K3, 0},
    {"{fn TIMESTAMPDIFF(SQL_TSI_WEEK, a, b)}", MS7, 0, " datediff( week ,  a, b)", 0, K3, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_YEAR, ?, d)}", MS7, 0, " dateadd( year ,  ~, d)", 1, K3, FM},
    {"{fn SQRT(x)}", MS7, 0, " sqrt(x)", 0, K3, 0},
    {"{fn SUBSTRING(s, 1, 2)}", MS7, 0, " substring(s, 1, 2)", 0, K3, 0},
    {"{fn TAN(x)}", MS7, 0, " tan(x)", 0, K3, 0},
    {"{fn TRUNCATE(x, 2)}", MS7, 0, " round(x, 2,1)", 0, K3, 0},
    {"{fn UCASE(name)}", MS7, 0, " upper(name)", 0, K3, 0},
    {"{fn USER()}", MS7, 0, " user_name()", 0, K3, 0},
    {"{fn WEEK(d)}", MS7, 0, " datepart(week,(d))", 0, K3, 0},
    {"{fn YEAR(d)}", MS7, 0, " datepart(year,(d))", 0, K3, 0},
    // Around the table: case, argument shapes, unknown names.
    {"SELECT {fn ucase(a)} FROM t", MS7, 0, "SELECT  upper(a) FROM t", 0, K1, 0},
    {"{fn TIMESTAMPADD(day, 1, d)}", MS7, 0, " dateadd(day, 1, d)", 0, K3, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_DAY)}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"{fn TIMESTAMPADD(SQL_TSI_FRAC_SECOND, 5, d)}", MS7, 0, " dateadd( SQLTSIFRAC_SECOND ,  5, d)", 0, K3, 0},
    {"{fn CONCAT(a,'}')}", MS7, 0, " ((a) + ('}'))", 0, K3, 0},
    {"{fn CONCAT(f(a, b), 'x,y')}", MS7, 0, " ((f(a, b)) + ( 'x,y'))", 0, K3, 0},
    {"{fn MOD([a,b], 3)}", MS7, 0, " (([a,b]) % ( 3))", 0, K3, 0},
    // An operator template keeps its operands and its value together.
    {"SELECT 10 * {fn MOD(x, 7)}, {fn MOD(a + 1, 3)} - 1", MS7, 0, "SELECT 10 *  ((x) % ( 7)),  ((a + 1) % ( 3)) - 1",
     0, K1, 0},
    {"{fn LEFT(s)}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"{fn MOD(a, b}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"{fn FOO(1)}", MS7, 0, " FOO(1)", 0, K3, 0},
    {"{fn UCASE({fn LCASE(?)})}", MS7, 0, " upper( lower(~))", 1, K3, FM},
    {"{fn FOO(a *)--\n b)}", MS7, 0, " FOO(a *)--\n b)", 0, K3, 0},
    {"--(*vendor(Microsoft),product(ODBC) fn UCASE(x)*)--", MS7, 0, " upper(x)", 0, K3, 0},
    {"--(*fn LCASE(--(*fn UCASE(x)*)--)*)--", MS7, 0, " lower( upper(x))", 0, K3, 0},
    {"{fn LCASE(--(*fn UCASE(x)*)--)}", MS7, 0, " lower( upper(x))", 0, K3, 0},

    // The CONVERT table, every row once (TDS 7: 8000), and TDS 5 and 4 (255).
    {"{fn CONVERT(x, SQL_BIGINT)}", MS7, 0, "x", 0, K3, 0},
    {"{fn CONVERT(x, SQL_BINARY)}", MS7, 0, "convert(binary(8000),x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_BIT)}", MS7, 0, "convert(bit,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_CHAR)}", MS7, 0, "convert(varchar(8000),x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_DATE)}", MS7, 0, "x", 0, K3, 0},
    {"{fn CONVERT(x, SQL_DECIMAL)}", MS7, 0, "x", 0, K3, 0},
    {"{fn CONVERT(x, SQL_DOUBLE)}", MS7, 0, "convert(float,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_FLOAT)}", MS7, 0, "convert(float,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_INTEGER)}", MS7, 0, "convert(int,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_LONGVARBINARY)}", MS7, 0, "convert(image,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_LONGVARCHAR)}", MS7, 0, "convert(text,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_NUMERIC)}", MS7, 0, "x", 0, K3, 0},
    {"{fn CONVERT(x, SQL_REAL)}", MS7, 0, "convert(real,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_SMALLINT)}", MS7, 0, "convert(smallint,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_TIME)}", MS7, 0, "x", 0, K3, 0},
    {"{fn CONVERT(x, SQL_TIMESTAMP)}", MS7, 0, "convert(datetime,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_TINYINT)}", MS7, 0, "convert(tinyint,x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_VARBINARY)}", MS7, 0, "convert(varbinary(8000),x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_VARCHAR)}", MS7, 0, "convert(varchar(8000),x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_VARCHAR)}", SYB11, 0, "convert(varchar(255),x)", 0, K3, 0},
    {"{fn CONVERT(x, SQL_VARBINARY)}", MS4, 0, "convert(varbinary(255),x)", 0, K3, 0},
    {"SELECT {fn convert( ? , sql_integer )} FROM t", MS7, 0, "SELECT convert(int, ~ ) FROM t", 1, K1, FM},
    {"{fn CONVERT({fn CONCAT(a, b)}, SQL_CHAR)}", MS7, 0, "convert(varchar(8000), ((a) + ( b)))", 0, K3, 0},
    {"{fn CONVERT(x, SQL_WCHAR)}", MS7, 0, " CONVERT(x, SQL_WCHAR)", 0, K3, 0},
    {"{fn CONVERT(x)}", MS7, 0, " CONVERT(x)", 0, K3, 0},

    // Comments and bracketed names hold no quotes, escapes or markers.
    {"SELECT a -- don't\nFROM t WHERE b = ?", MS7, 0, "SELECT a -- don't\nFROM t WHERE b = ~", 1, K1, FM},
    {"SELECT a /* ? */ FROM t -- ?\nWHERE [x?] = ?", MS7, 0, "SELECT a /* ? */ FROM t -- ?\nWHERE [x?] = ~", 1, K1,
     FM},
    {"SELECT 'a' -- {fn UCASE(x)} {", MS7, 0, "SELECT 'a' -- {fn UCASE(x)} {", 0, K1, 0},
    {"SELECT [a]]{x] FROM t WHERE {fn UCASE([b}c])} = 1", MS7, 0, "SELECT [a]]{x] FROM t WHERE  upper([b}c]) = 1", 0,
     K1, 0},
    {"SELECT --(*vendor(Microsoft),product(ODBC) fn UCASE(x) *)-- -- c", MS7, 0, "SELECT  upper(x)  -- c", 0, K1, 0},
    {"SELECT /* \x01 */ 1", MS7, 0, "SELECT /*   */ 1", 0, K1, 0},
    {"SELECT [a\x01] FROM t", MS7, SYB_XLAT_EMARKERBYTE, nullptr, 0, 0, 0},
    // Leading comments do not hide the statement's kind.
    {"-- read\nSELECT 1", MS7, 0, "-- read\nSELECT 1", 0, K1, 0},
    {"/* a /* nested */ ' */ (SELECT ?)", MS7, 0, "/* a /* nested */ ' */ (SELECT ~)", 1, K1, FM},
    {"( /* x */ SELECT 1)", MS7, 0, "( /* x */ SELECT 1)", 0, K1, 0},
    {"/* x */ UPDATE t SET a = 1", MS7, 0, "/* x */ UPDATE t SET a = 1", 0, K2, 0},
    {"-- c\nEXECUTE p 1", MS7, 0, "-- c\np 1", 0, K3, FC},
    {"[SELECT] 1", MS7, 0, "[SELECT] 1", 0, K3, 0},

    // Date, time and timestamp literals.
    {"{d '2004-07-22'}", MS7, 0, "'2004/07/22'", 0, K3, 0},
    {"SELECT * FROM t WHERE d > {d '2004/7/2'}", MS7, 0, "SELECT * FROM t WHERE d > '2004/07/02'", 0, K1, 0},
    {"{d '2004-07'}", MS7, 0, "'2004/07/00'", 0, K3, 0},
    {"{t '10:11:12'}", MS7, 0, "'10:11:12'", 0, K3, 0},
    {"{t '9:5'}", MS7, 0, "'09:05:00'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12.123000000'}", MS7, 0, "'2004/07/22 10:11:12.123'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12.5'}", MS7, 0, "'2004/07/22 10:11:12.500'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12.12'}", MS7, 0, "'2004/07/22 10:11:12.120'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12.1239'}", MS7, 0, "'2004/07/22 10:11:12.123'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12.000000001'}", MS7, 0, "'2004/07/22 10:11:12.000'", 0, K3, 0},
    {"{ts '2004-07-22 10:11:12'}", MS7, 0, "'2004/07/22 10:11:12.000'", 0, K3, 0},
    {"{dt '2004-07-22 10:11'}", MS7, 0, "'2004/07/22 10:11:00.000'", 0, K3, 0},
    {"--(*vendor(Microsoft),product(ODBC) d '2004-07-22'*)--", MS7, 0, "'2004/07/22'", 0, K3, 0},
    // A marker in a literal escape stays a marker: its value comes later.
    {"SELECT * FROM t WHERE a = {ts ?} AND b = {d ?} AND c = { t  ? } AND e = {dt ?}", MS7, 0,
     "SELECT * FROM t WHERE a = ~ AND b = ~ AND c = ~ AND e = ~", 4, K1, FM},

    // Outer joins: the old form before Sybase 12, with and without WHERE.
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = 1", SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.z = 1)", 0, K1, 0},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y}", SYB11, 0, "SELECT * FROM a, b WHERE ( a.x  *= b.y ) ", 0,
     K1, 0},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = ? ORDER BY a.z", SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.z = ~)  ORDER BY a.z", 1, K1, FM},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE myunion = 1", SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (myunion = 1)", 0, K1, 0},
    // The WHERE that follows ends at its own clauses only: a subquery's
    // GROUP BY stays inside, and a derived table's ")" ends it.
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z IN (SELECT z FROM c GROUP BY z) ORDER BY 1",
     SYB11, 0, "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.z IN (SELECT z FROM c GROUP BY z))  ORDER BY 1", 0,
     K1, 0},
    {"SELECT * FROM (SELECT a.z FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = 1) t WHERE t.z > 0", SYB11, 0,
     "SELECT * FROM (SELECT a.z FROM a, b WHERE ( a.x  *= b.y )  AND (a.z = 1)) t WHERE t.z > 0", 0, K1, 0},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = {fn UCASE(x)} UNION SELECT 1", SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.z =  upper(x))  UNION SELECT 1", 0, K1, 0},
    {"SELECT * FROM {oj a RIGHT OUTER JOIN b ON a.x = b.y}", SYB11, 0, "SELECT * FROM a, b WHERE ( a.x  =* b.y ) ", 0,
     K1, 0},
    {"SELECT * FROM {oj a INNER JOIN b ON a.x=b.y}", SYB11, 0, "SELECT * FROM a, b WHERE ( a.x  = b.y ) ", 0, K1, 0},
    {"{oj a LEFT OUTER JOIN b ON a.x <= b.y AND a.w >= b.w AND a.v != b.v AND a.u = b.u}", SYB11, 0,
     "a, b WHERE ( a.x <= b.y AND a.w >= b.w AND a.v != b.v AND a.u  *= b.u ) ", 0, K3, 0},
    {"{oj a LEFT OUTER JOIN b ON \"a\".\"x y\"=b.y AND a.s = 'p q'}", SYB11, 0,
     "a, b WHERE ( \"a\".\"x y\"  *= b.y AND a.s  *= 'p q' ) ", 0, K3, 0},
    {"{oj a FULL OUTER JOIN b ON a.x = b.y}", SYB11, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    // Each query of the statement gets its own WHERE: after UNION, in a
    // subquery (with the outer WHERE open around it), after a line comment.
    {"SELECT a.x FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} UNION SELECT c.x FROM {oj c LEFT OUTER JOIN d ON c.x = d.y}",
     SYB11, 0, "SELECT a.x FROM a, b WHERE ( a.x  *= b.y ) UNION SELECT c.x FROM c, d WHERE ( c.x  *= d.y ) ", 0, K1, 0},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.k IN (SELECT k FROM {oj c LEFT OUTER JOIN d ON c.x "
     "= d.y} WHERE c.z = 1) AND a.w = 2",
     SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.k IN (SELECT k FROM c, d WHERE ( c.x  *= d.y )  AND (c.z = 1)) "
     "AND a.w = 2)",
     0, K1, 0},
    {"SELECT * FROM t WHERE t.k IN (SELECT a.k FROM {oj a LEFT OUTER JOIN b ON a.x = b.y})", SYB11, 0,
     "SELECT * FROM t WHERE t.k IN (SELECT a.k FROM a, b WHERE ( a.x  *= b.y ) )", 0, K1, 0},
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = 1 -- last", SYB11, 0,
     "SELECT * FROM a, b WHERE ( a.x  *= b.y )  AND (a.z = 1 -- last\n)", 0, K1, 0},
    {"{oj a LEFT OUTER JOIN b}", SYB11, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    // A nested join (the ODBC grammar's right-nested form) is translated
    // from the inside out.
    {"SELECT * FROM {oj a LEFT OUTER JOIN b LEFT OUTER JOIN c ON b.z = c.w ON a.x = b.y} WHERE a.q = 1", SYB11, 0,
     "SELECT * FROM a, b, c WHERE ( b.z  *= c.w ) AND ( a.x  *= b.y )  AND (a.q = 1)", 0, K1, 0},
    // ANSI joins on SQL Server and Sybase 12.
    {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.x = b.y} WHERE a.z = 1", MS7, 0,
     "SELECT * FROM a LEFT JOIN b ON a.x = b.y WHERE a.z = 1", 0, K1, 0},
    {"SELECT * FROM {oj a left outer join b ON a.x = b.y}", SYB12, 0, "SELECT * FROM a LEFT JOIN b ON a.x = b.y", 0,
     K1, 0},
    {"{oj a RIGHT OUTER JOIN b ON a.x = b.y}", MS7, 0, "a RIGHT JOIN b ON a.x = b.y", 0, K3, 0},
    {"{oj a FULL OUTER JOIN b ON a.x = b.y}", MS7, 0, "a FULL JOIN b ON a.x = b.y", 0, K3, 0},
    {"{oj a INNER JOIN b ON a.x = b.y}", MS7, 0, "a INNER JOIN b ON a.x = b.y", 0, K3, 0},
    {"{oj a LEFT OUTER JOIN b LEFT OUTER JOIN c ON b.z = c.w ON a.x = b.y}", MS7, 0,
     "a LEFT JOIN b LEFT JOIN c ON b.z = c.w ON a.x = b.y", 0, K3, 0},
    {"{oj a LEFT OUTER JOIN b}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},

    // Procedure calls.
    {"{call p(1,2)}", MS7, 0, "p 1,2", 0, K3, FC},
    {"{call p}", MS7, 0, "p", 0, K3, FC},
    {"{CALL p(1) }", MS7, 0, "p 1", 0, K3, FC},
    {"{call dbo.p(?, ?)}", MS7, 0, "dbo.p ~, ~", 2, K3, FM | FC},
    {"{?=call dbo.p(?, 'x')}", MS7, 0, "dbo.p ~, 'x'", 2, K3, FM | FC | FR},
    {"{ ? = call p}", MS7, 0, "p", 1, K3, FM | FC | FR},
    {"{call p({d '2004-07-22'}, 'a,b')}", MS7, 0, "p '2004/07/22', 'a,b'", 0, K3, FC},
    {"--(*vendor(Microsoft),product(ODBC) call p(?)*)--", MS7, 0, "p ~", 1, K3, FM | FC},
    {"{?=callx p}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"{callp}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},

    // LIKE escapes and unknown escapes.
    {"SELECT * FROM t WHERE a LIKE 'x\\%' {escape '\\'}", MS7, 0, "SELECT * FROM t WHERE a LIKE 'x\\%' ESCAPE '\\'",
     0, K1, 0},
    // An escape that is not known is refused rather than dropped, which
    // would take the WHERE out of these statements.
    {"{xyz 1}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"UPDATE t SET a=1 {WHERE id=5}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"DELETE FROM t --(* WHERE id=5 *)--", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"DELETE FROM t {}", MS7, SYB_XLAT_EUNKNOWN, nullptr, 0, 0, 0},
    {"SELECT '}' } *)--", MS7, 0, "SELECT '}' } *)--", 0, K1, 0},

    // Refusals: statements that would otherwise change their meaning.
    {"UPDATE t SET a=1 {WHERE id=5", MS7, SYB_XLAT_EUNCLOSED, nullptr, 0, 0, 0},
    {"SELECT --(*fn UCASE(x)", MS7, SYB_XLAT_EUNCLOSED, nullptr, 0, 0, 0},
    {"SELECT {fn UCASE('abc)}", MS7, SYB_XLAT_EUNCLOSED, nullptr, 0, 0, 0},
    {"SELECT {fn UCASE({fn LCASE(x)}", MS7, SYB_XLAT_EUNCLOSED, nullptr, 0, 0, 0},
    {"SELECT 'a\x01" "b'", MS7, SYB_XLAT_EMARKERBYTE, nullptr, 0, 0, 0},
    {"SELECT {fn UCASE(\"\x01\")}", MS7, SYB_XLAT_EMARKERBYTE, nullptr, 0, 0, 0},
};

TEST(SybRequest, GoldenTable)
{
    for (const Golden &g : kGolden) {
        // Goes through show() because some inputs hold the marker byte itself, which would be
        // unreadable in a failure report.
        SCOPED_TRACE(show(g.in));
        SybConn conn = make_conn(g.srv);
        // Must start zeroed: SYB_Request releases the texts a request already holds, so stray
        // pointers here would be freed.
        Request req{};
        int rc = SYB_Request(&conn, &req, g.in);
        ASSERT_EQ(rc, g.rc);
        if (rc == 0) {
            EXPECT_EQ(show(req.native), g.native);
            EXPECT_EQ(req.markers, g.markers);
            EXPECT_EQ(req.kind, g.kind);
            EXPECT_EQ(req.flags, g.flags);
            EXPECT_EQ(req.reserved1, 0);
            EXPECT_EQ(req.reserved2, 0);
            // The request keeps the original statement without its leading blanks, but with its
            // escapes untranslated. For "   SELECT 1" both text and native are therefore "SELECT
            // 1".
            const char *t = g.in;
            while (*t == ' ') t++;
            EXPECT_STREQ(req.text, t);
        } else {
            // A refusal leaves neither text behind, so a caller that ignores the code finds no
            // half-translated statement to send.
            EXPECT_EQ(req.text, nullptr);
            EXPECT_EQ(req.native, nullptr);
        }
        Request_Done(&req);
    }
}

// Wraps x in depth function escapes, each one inside the argument of the next: nest(2) gives "{fn
// UCASE({fn UCASE(x)})}".
std::string nest(int depth)
{
    std::string s;
    for (int i = 0; i < depth; i++) s += "{fn UCASE(";
    s += "x";
    for (int i = 0; i < depth; i++) s += ")}";
    return s;
}

// Tests both sides of the limit: SYB_MAX_ESCAPE_DEPTH levels translate completely, and one level
// more is refused.
TEST(SybRequest, NestingDepthIsBounded)
{
    SybConn conn = make_conn(MS7);
    Request req{};
    ASSERT_EQ(SYB_Request(&conn, &req, nest(SYB_MAX_ESCAPE_DEPTH).c_str()), 0);
    std::string want;
    // Each level contributes its own leading blank, so two levels would read " upper( upper(x))".
    for (int i = 0; i < SYB_MAX_ESCAPE_DEPTH; i++) want += " upper(";
    want += "x";
    for (int i = 0; i < SYB_MAX_ESCAPE_DEPTH; i++) want += ")";
    EXPECT_EQ(show(req.native), want);
    // Uses the request that still holds the first translation; the refusal must clear that as well
    // and not leave the old text in place.
    EXPECT_EQ(SYB_Request(&conn, &req, nest(SYB_MAX_ESCAPE_DEPTH + 1).c_str()), SYB_XLAT_ELIMIT);
    EXPECT_EQ(req.native, nullptr);
    Request_Done(&req);
}

// A right-nested chain of n old-form joins nests n - 1 escapes deep.
std::string chain(int tables, std::string *expect)
{
    // For three tables the input is "SELECT * FROM {oj t0 LEFT OUTER JOIN t1 LEFT OUTER JOIN t2 ON
    // t1.k = t2.k ON t0.k = t1.k} WHERE t0.a = 1".
    std::string s = "SELECT * FROM {oj t0";
    for (int i = 1; i < tables; i++) s += " LEFT OUTER JOIN t" + std::to_string(i);
    // Counts down because in the right-nested form the first ON belongs to the innermost join, the
    // one of the last two tables.
    for (int i = tables - 1; i >= 1; i--)
        s += " ON t" + std::to_string(i - 1) + ".k = t" + std::to_string(i) + ".k";
    s += "} WHERE t0.a = 1";
    // The expected text is built only on request; the limit checks look at the return code alone
    // and pass nullptr.
    if (expect) {
        *expect = "SELECT * FROM t0";
        for (int i = 1; i < tables; i++) *expect += ", t" + std::to_string(i);
        // The conditions come out from the inside outwards, the first opening the WHERE and the
        // others joined by AND. Three tables give " WHERE ( t1.k  *= t2.k ) AND ( t0.k  *= t1.k )
        // AND (t0.a = 1)".
        for (int i = tables - 1; i >= 1; i--) {
            *expect += i == tables - 1 ? " WHERE ( " : " AND ( ";
            *expect += "t" + std::to_string(i - 1) + ".k  *= t" + std::to_string(i) + ".k ) ";
            // Drops the blank behind the closing parenthesis, since the next " AND ( " brings its
            // own. The last condition keeps it, which explains the two blanks before the final
            // AND.
            if (i > 1) expect->pop_back();
        }
        *expect += " AND (t0.a = 1)";
    }
    return s;
}

TEST(SybRequest, OldFormJoinChains)
{
    SybConn conn = make_conn(SYB11);
    Request req{};
    std::string want;
    // Eight tables make seven joins, enough to check the order of the conditions and the blanks
    // between them.
    std::string in = chain(8, &want);
    ASSERT_EQ(SYB_Request(&conn, &req, in.c_str()), 0);
    EXPECT_EQ(show(req.native), want);
    // The deepest chain the limits allow still translates; one more is refused.
    EXPECT_EQ(SYB_Request(&conn, &req, chain(SYB_MAX_ESCAPE_DEPTH + 1, nullptr).c_str()), 0);
    // SYB_MAX_ESCAPE_DEPTH + 2 tables make SYB_MAX_ESCAPE_DEPTH + 1 joins, one more than the chain
    // accepted just before.
    EXPECT_EQ(SYB_Request(&conn, &req, chain(SYB_MAX_ESCAPE_DEPTH + 2, nullptr).c_str()), SYB_XLAT_ELIMIT);
    Request_Done(&req);
}

TEST(SybRequest, RescansAreBounded)
{
    // Each SQL_TSI_ argument costs one re-translation of the body.
    SybConn conn = make_conn(MS7);
    Request req{};
    // The interval name is replaced wherever it stands as an argument, so the second one, which is
    // no interval position, becomes " day " too. Each replacement adds blanks around the word,
    // hence the uneven spacing in the expected text.
    std::string ok = "{fn TIMESTAMPADD(SQL_TSI_DAY, SQL_TSI_DAY, x)}";
    ASSERT_EQ(SYB_Request(&conn, &req, ok.c_str()), 0);
    EXPECT_EQ(show(req.native), " dateadd( day ,   day ,  x)");
    std::string many = "{fn TIMESTAMPADD(";
    // The "<=" is deliberate: it writes SYB_MAX_RESCANS + 1 interval names, one more than may be
    // rewritten.
    for (int i = 0; i <= SYB_MAX_RESCANS; i++) many += "SQL_TSI_DAY,";
    many += "x)}";
    EXPECT_EQ(SYB_Request(&conn, &req, many.c_str()), SYB_XLAT_ELIMIT);
    Request_Done(&req);
}

TEST(SybRequest, MarkerCountIsBounded)
{
    SybConn conn = make_conn(MS7);
    Request req{};
    std::string s = "SELECT ";
    // The trailing comma does no harm, as the translation does not check SQL syntax. The loop
    // writes exactly SYB_MAX_MARKERS markers, which must still be accepted.
    for (uint32_t i = 0; i < SYB_MAX_MARKERS; i++) s += "?,";
    ASSERT_EQ(SYB_Request(&conn, &req, s.c_str()), 0);
    EXPECT_EQ(req.markers, SYB_MAX_MARKERS);
    // The one marker over the limit.
    s += "?";
    EXPECT_EQ(SYB_Request(&conn, &req, s.c_str()), SYB_XLAT_ELIMIT);
    Request_Done(&req);
}

// Each of the three pointers is tested as null in turn, and each is answered with a code instead
// of a crash.
TEST(SybRequest, NullArguments)
{
    SybConn conn = make_conn(MS7);
    Request req{};
    EXPECT_EQ(SYB_Request(&conn, nullptr, "SELECT 1"), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(SYB_Request(nullptr, &req, "SELECT 1"), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(SYB_Request(&conn, &req, nullptr), TNV_ERR_INVALID_ARG);
    // A request that held texts is released first.
    ASSERT_EQ(SYB_Request(&conn, &req, "SELECT 1"), 0);
    // Reuses the request without Request_Done in between; the new translation must replace the old
    // one.
    ASSERT_EQ(SYB_Request(&conn, &req, "SELECT 2"), 0);
    EXPECT_STREQ(req.native, "SELECT 2");
    Request_Done(&req);
}

// ---------------------------------------------------------------- log lines

std::vector<std::string> g_lines;
// Puts the level in front of the text so that logged() can filter on it. The lines go to a global
// because this callback makes no use of a context pointer.
void capture(log_target *, int level, const char *text)
{
    g_lines.push_back(std::to_string(level) + " " + text);
}

// A line of level 4 (WARNING) that holds needle.
bool logged(const std::string &needle)
{
    // The blank belongs to the prefix, so a level that merely begins with the digit 4 would not
    // match. Since g_lines is not emptied, lines of earlier calls are found as well.
    for (const std::string &l : g_lines)
        if (l.rfind("4 ", 0) == 0 && l.find(needle) != std::string::npos) return true;
    return false;
}

// An unknown function and an unknown escape are treated differently. {fn FOO(1)} goes to the
// server as FOO(1) with a warning, since the server may have such a function; {xyz 1} is warned
// about and the whole statement refused.
TEST(SybRequest, UnknownEscapesAreLoggedAsWarnings)
{
    // The target is opened at debug level, so it can also receive lines below a warning; the level
    // check in logged() is what proves the severity.
    log_target *t = log_open_callback(capture, nullptr, LOG_LVL_DEBUG, 1, LOGOPT_LEVEL);
    ASSERT_NE(t, nullptr);
    SybConn conn = make_conn(MS7);
    Request req{};
    ASSERT_EQ(SYB_Request(&conn, &req, "SELECT {fn FOO(1)}"), 0);
    EXPECT_EQ(show(req.native), "SELECT  FOO(1)");
    EXPECT_TRUE(logged("unknown escape function FOO called"));
    // FOO translates on its own, but the refusal of the second escape takes the whole statement
    // with it, and native ends up null.
    EXPECT_EQ(SYB_Request(&conn, &req, "SELECT {fn FOO(1)}, {xyz 1}"), SYB_XLAT_EUNKNOWN);
    EXPECT_EQ(req.native, nullptr);
    EXPECT_TRUE(logged("unknown escape sequence xyz 1"));
    EXPECT_TRUE(logged("statement refused: an escape is not known"));
    Request_Done(&req);
    // Closed at the end so that the callback is not left attached for the tests that follow.
    log_close(t);
}

// ---------------------------------------------------------------- parseProcName

struct Arg {
    // SYB_ARG_MARKER or SYB_ARG_LITERAL; a marker has no value and zero for both types.
    int kind;
    // The bytes after unquoting and conversion. For a hexadecimal literal these are raw bytes:
    // 0x0aFF gives two and 0X1 gives one, while 0xZZ is not valid hexadecimal and stays the text
    // "0xZZ".
    std::string value;
    int sqlType;
    int ctype;
};

// A call text and what the cursor must hold after parsing. The name parts are checked for failing
// rows too: "{call p(1, 2}" fails on its arguments but still stores p, while "{call a.b.c.d(?)}"
// has too many parts and stores none.
struct ProcCase {
    const char *in;
    // Handed to parseProcName as its count argument. It need not equal the markers in the text:
    // "{call p(?,?,?)}" is given 1 and still yields three arguments.
    int count;
    int rc;
    const char *qualifier, *owner, *name;  // NULL: not stored
    // A yes or no, not a count: the row with nine literals expects 1 just like a row with a single
    // one.
    int literals;
    // In the order of the call, with the return value's marker first: "{?=call dbo.p(?, 'x')}"
    // gives marker, marker, literal. An empty argument is left out, so "{call p(?, , ?)}" yields
    // two entries.
    std::vector<Arg> args;
};

const Arg M{SYB_ARG_MARKER, "", 0, 0};

// A character literal as parsed, without its outer quotes or surrounding blanks and with doubled
// quotes reduced: 'O''Brien' is expected as O'Brien. Unquoted words and numbers, NULL among them,
// are character literals as well.
Arg chr(const char *v) { return Arg{SYB_ARG_LITERAL, v, 1, CTYPE_CHR}; }

// The table is built on the first call and then shared. A quoted "dbo.p" is still split at its dot
// into owner and name, whereas the blank in [my proc] stays part of the name. The date escapes are
// recognised in lower case; {D '2004-07-22'} passes as plain characters.
const std::vector<ProcCase> &proc_cases()
{
    static const std::vector<ProcCase> cases = {
        {"{?=call dbo.p(?, 'x')}", 2, 0, nullptr, "dbo", "p", 1, {M, M, chr("x")}},
        {"{call p(?,?,?)}", 1, 0, nullptr, nullptr, "p", 0, {M, M, M}},
        {"{call db.dbo.p(1)}", 1, 0, "db", "dbo", "p", 1, {chr("1")}},
        {"  call [my proc] (?)", 1, 0, nullptr, nullptr, "my proc", 0, {M}},
        {"{call \"dbo.p\"(?)}", 1, 0, nullptr, "dbo", "p", 0, {M}},
        {"{call \"o\".[p q](?)}", 1, 0, nullptr, "o", "p q", 0, {M}},
        {"{call db..p(?)}", 1, 0, "db", "", "p", 0, {M}},
        {"{call p(?, , ?)}", 2, 0, nullptr, nullptr, "p", 0, {M, M}},
        {"{call p({d '2004-07-22'}, {t '10:11:12'}, {ts '2004-07-22 10:11:12.5'}, {dt '2004-07-22 1:2:3'},"
         " 'O''Brien', \"a,b\",  abc  , NULL, {D '2004-07-22'})}",
         0, 0, nullptr, nullptr, "p", 1,
         {Arg{SYB_ARG_LITERAL, "2004/07/22", 9, CTYPE_CHR}, Arg{SYB_ARG_LITERAL, "10:11:12", 10, CTYPE_CHR},
          Arg{SYB_ARG_LITERAL, "2004/07/22 10:11:12.500", 11, CTYPE_CHR},
          Arg{SYB_ARG_LITERAL, "2004/07/22 01:02:03.000", 11, CTYPE_CHR}, chr("O'Brien"), chr("a,b"), chr("abc"),
          chr("NULL"), chr("{D '2004-07-22'}")}},
        {"{call p(0x0aFF, 0X1, 0xZZ)}", 1, 0, nullptr, nullptr, "p", 1,
         {Arg{SYB_ARG_LITERAL, "\x0a\xff", -2, CTYPE_BIN}, Arg{SYB_ARG_LITERAL, "\x01", -2, CTYPE_BIN}, chr("0xZZ")}},
        {"{call p}", 0, TNV_ERR_NO_DATA, nullptr, nullptr, "p", 0, {}},
        {"{?=call owner.p}", 1, TNV_ERR_NO_DATA, nullptr, "owner", "p", 0, {}},
        {"{call p(1, 2}", 2, TNV_ERR_NO_DATA, nullptr, nullptr, "p", 0, {}},
        {"SELECT 1", 0, TNV_ERR_NO_DATA, nullptr, nullptr, nullptr, 0, {}},
        {"{call \"p(?)}", 1, TNV_ERR_NO_DATA, nullptr, nullptr, nullptr, 0, {}},
        {"{call a.b.c.d(?)}", 1, TNV_ERR_NO_DATA, nullptr, nullptr, nullptr, 0, {}},
        {"{call p(f(1))}", 1, TNV_ERR_NOT_SUPPORTED, nullptr, nullptr, "p", 0, {}},
        {"{call p({fn UCASE(x)})}", 1, TNV_ERR_NOT_SUPPORTED, nullptr, nullptr, "p", 0, {}},
        {"{call p('(')}", 1, 0, nullptr, nullptr, "p", 1, {chr("(")}},
    };
    return cases;
}

// Keeps a part that was not stored apart from one that is empty: "db..p" gives the owner "", while
// "p" alone gives NULL.
void expect_part(const char *got, const char *want)
{
    if (!want)
        EXPECT_EQ(got, nullptr);
    else
        EXPECT_STREQ(got, want);
}

TEST(ParseProcName, Codes)
{
    SybConn conn = make_conn(MS7);
    for (const ProcCase &pc : proc_cases()) {
        SCOPED_TRACE(pc.in);
        SybCursor cur{};
        cur.conn = &conn;
        // The call's flags come from its translation (which refuses some
        // of these texts; parseProcName must cope with them all the same).
        SYB_Request(&conn, &SybCursorRequest(&cur), pc.in);
        // A value the parser would not produce, so that a success that forgets to set the flag is
        // noticed.
        int lits = -1;
        // No arguments, or an argument list that is not closed, answer TNV_ERR_NO_DATA. A nested
        // call such as f(1) or {fn UCASE(x)} as an argument answers TNV_ERR_NOT_SUPPORTED, but a
        // parenthesis inside quotes is ordinary text.
        ASSERT_EQ(parseProcName(&cur, pc.in, pc.count, &lits), pc.rc);
        expect_part(cur.procQualifier, pc.qualifier);
        expect_part(cur.procOwner, pc.owner);
        expect_part(cur.procName, pc.name);
        if (pc.rc == 0) {
            EXPECT_EQ(lits, pc.literals);
            // Asserted before the loop, which indexes procArgs by the expected size and would
            // otherwise read past its end.
            ASSERT_EQ(cur.procArgCount, static_cast<int>(pc.args.size()));
            for (size_t i = 0; i < pc.args.size(); i++) {
                SCOPED_TRACE(i);
                const SybProcArg &a = cur.procArgs[i];
                EXPECT_EQ(a.kind, pc.args[i].kind);
                EXPECT_EQ(a.sqlType, pc.args[i].sqlType);
                EXPECT_EQ(a.ctype, pc.args[i].ctype);
                if (a.kind == SYB_ARG_LITERAL) {
                    ASSERT_NE(a.value, nullptr);
                    // Built from pointer and length, because a binary value may hold any byte and
                    // cannot be compared as a terminated string.
                    EXPECT_EQ(std::string(a.value, static_cast<size_t>(a.length)), pc.args[i].value);
                } else {
                    EXPECT_EQ(a.value, nullptr);
                }
            }
        } else {
            // A failed parse leaves no partial argument list, even if some arguments had been read
            // before the error.
            EXPECT_EQ(cur.procArgCount, 0);
            EXPECT_EQ(cur.procArgs, nullptr);
        }
        // Frees the parts and arguments of the call and resets the name. The translated request on
        // the same cursor is released separately by Request_Done.
        SYB_FreeProcCall(&cur);
        EXPECT_EQ(cur.procName, nullptr);
        Request_Done(&SybCursorRequest(&cur));
    }
}

// The first call fills all three name parts and sets the literal flag; the second has only a name
// and a marker. A qualifier or owner left over would send the second call to the wrong procedure.
TEST(ParseProcName, ReplacesEarlierCall)
{
    SybConn conn = make_conn(MS7);
    SybCursor cur{};
    cur.conn = &conn;
    int lits = 0;
    ASSERT_EQ(parseProcName(&cur, "{call a.b.c(1)}", 1, &lits), 0);
    ASSERT_EQ(parseProcName(&cur, "{call p(?)}", 1, &lits), 0);
    EXPECT_EQ(cur.procQualifier, nullptr);
    EXPECT_EQ(cur.procOwner, nullptr);
    EXPECT_STREQ(cur.procName, "p");
    EXPECT_EQ(cur.procArgCount, 1);
    EXPECT_EQ(lits, 0);
    // The cursor is checked before use, so a null one is an argument error.
    EXPECT_EQ(parseProcName(nullptr, "{call p}", 0, &lits), TNV_ERR_INVALID_ARG);
    SYB_FreeProcCall(&cur);
}

// ---------------------------------------------------------------- NativeSQL

class NativeSQL : public ::testing::Test {
protected:
    // SYB_NativeSQL looks its connection up by handle, so a handle table has to exist. The table
    // is global and is set up and taken down around each test.
    void SetUp() override
    {
        ASSERT_EQ(HandleInit(&conHandles, 0x0DBCBBBB), 0);
        HandleSpinlocking(&conHandles);
        conn = make_conn(MS7);
        // Registers the address of the fixture's own member, so conn must outlive the table's use
        // of it; TearDown closes the table before the fixture is destroyed.
        ASSERT_EQ(HandleRegister(&conHandles, &handle, &conn), 0);
    }
    void TearDown() override { HandleDone(&conHandles); }
    SybConn conn;
    handle_t handle = 0;
};

// The internal marker bytes must not reach the caller, so they are turned back into "?". The
// quoted '?' was never a marker and comes through unchanged, and the date escape shows its native
// form.
TEST_F(NativeSQL, CopiesTheTranslationWithMarkersAsQuestionMarks)
{
    char buf[64];
    int16_t len = -1;
    ASSERT_EQ(SYB_NativeSQL(handle, "SELECT ?, '?' FROM t WHERE d = {d '2004-07-22'}", buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "SELECT ?, '?' FROM t WHERE d = '2004/07/22'");
    // The length leaves out the terminating zero.
    EXPECT_EQ(len, static_cast<int16_t>(strlen(buf)));
}

TEST_F(NativeSQL, TruncatesInto109)
{
    // " upper(abcdefghijkl)" is 20 characters.
    char buf[10];
    int16_t len = -1;
    // Ten bytes hold nine characters and the terminator: " upper(" takes seven, leaving room for
    // "ab". The length reported is still that of the full text, 20, so the caller can tell how
    // much was cut.
    EXPECT_EQ(SYB_NativeSQL(handle, "{fn UCASE(abcdefghijkl)}", buf, sizeof buf, &len), TNV_ERR_STRING_TRUNCATED);
    EXPECT_STREQ(buf, " upper(ab");
    EXPECT_EQ(len, 20);
    // Reset so that the 20 checked below must come from the second call.
    len = -1;
    // Without a buffer nothing counts as truncated: the call succeeds and gives the length, which
    // lets a caller ask for the size first.
    EXPECT_EQ(SYB_NativeSQL(handle, "{fn UCASE(abcdefghijkl)}", nullptr, 0, &len), 0);
    EXPECT_EQ(len, 20);
}

TEST_F(NativeSQL, UnknownConnectionAndRefusals)
{
    char buf[64];
    int16_t len = -1;
    // No connection was registered under this value. On failure the length is set to 0, so the -1
    // from above must not survive.
    EXPECT_EQ(SYB_NativeSQL(handle + 1, "SELECT 1", buf, sizeof buf, &len), TNV_ERR_INVALID_ARG);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(SYB_NativeSQL(0x0DBCAAAA, "SELECT 1", buf, sizeof buf, &len), TNV_ERR_INVALID_ARG);
    len = -1;
    // A refusal of the translation is passed on with its own code and not folded into a general
    // error.
    EXPECT_EQ(SYB_NativeSQL(handle, "UPDATE t SET a=1 {WHERE id=5", buf, sizeof buf, &len), SYB_XLAT_EUNCLOSED);
    EXPECT_EQ(len, 0);
}

}  // namespace
