// Catalog functions of the agent (module "s-catalog"): the SQL templates,
// their arguments, the post-fetch handlers that turn server rows into ODBC
// catalog rows, the relabelling of result columns, and type information.
//
// Templates are written below in a readable notation and compiled once into
// the byte form BuildSQLDynamic reads: {n} inserts argument n; [IF n],
// [IFWILD n], [ELSE] and [END] are conditional groups (argument n not blank,
// argument n holds a wildcard); {N} is the N prefix of a national literal,
// present only in the Unicode form; [REPEAT n] ... [/REPEAT] writes its body
// n times with {K} the repetition's number. Every template is compiled into
// a Unicode and a plain form chosen by a group on the Unicode flag argument.
//
// Arguments: client strings go into literals through SQLQuoteLiteral (only
// quotes doubled, so they fit inside N'...'), into identifiers (the database
// of an EXECUTE db..sp_x) through the server's identifier quoting, each as an
// argument of its own; the table-types list is SQL built here from fixed
// strings. Nothing a client sent reaches the text unquoted.
#include "agents/tds/s-catalog.h"

#include <sybdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "agents/tds/s-fetch.h"
#include "agents/tds/s-glob.h"
#include "cursorlib/sqltmpl.h"
#include "datamodel/errmsg.h"
#include "foundation/mpl.h"
#include "foundation/tnvlog.h"

namespace tnv {

namespace {

// Each catalog request turns its arguments into quoted strings in a fixed order, picks a compiled
// template, and expands, prepares and executes it on the caller's cursor. The order in which a
// request adds arguments is the numbering its template uses, so the two must change together. On
// success the cursor receives a post-fetch handler, an int16 argument for it and a label table;
// the handler later rewrites fetched blocks in place. Type information takes another path: no
// statement is sent, the cursor is marked as a pseudo result, and its rows are produced from a
// constant table on each fetch. Both paths share the cursor's catalogArg, as handler state in one
// and as the requested type in the other.
constexpr const char *MODULE = "s-catalog";

// ---- the template notation -------------------------------------------------

std::string Expand(const std::string &in, bool unicode)
{
    // The output is a byte string that DDExecTemplate passes on through c_str(), so no byte may be
    // zero. Argument numbers therefore start at 1 and group numbers at 2. For example "[IF 3]x =
    // {N}'{3}' and [END]" becomes FF 02 02 02 03, the text with N' before FF 01 03 and a quote
    // after it, then FF 05 02.
    std::string out;
    // A stack of the open groups' numbers. [ELSE] and [END] carry no number in the readable
    // notation, so they take the one on top, which makes correct nesting a precondition: an [ELSE]
    // or [END] with no open group would read an empty vector.
    std::vector<unsigned char> groups;
    for (size_t i = 0; i < in.size();) {
        auto starts = [&](const char *w) { return in.compare(i, std::strlen(w), w) == 0; };
        if (starts("{N}")) {
            // The Unicode decision is made here, at compile time, not at expansion. That is why
            // Compile runs this function twice over the same text.
            if (unicode)
                out += 'N';
            i += 3;
        } else if (in[i] == '{' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1]))) {
            // A brace counts as an argument only when a digit follows it, so other braces pass
            // through as text. The closing brace must exist, since the scan resumes just behind
            // it.
            size_t e = in.find('}', i);
            out += '\xFF';
            out += '\x01';
            out += static_cast<char>(std::atoi(in.c_str() + i + 1));
            i = e + 1;
        } else if (starts("[IF ") || starts("[IFWILD ")) {
            bool wild = starts("[IFWILD ");
            size_t e = in.find(']', i);
            // Skips the length of the opener, 4 characters for "[IF " and 8 for "[IFWILD "; atoi
            // then stops at the closing bracket. The test kind goes out two bytes later as 2 for
            // not blank and 3 for holding a wildcard.
            int n = std::atoi(in.c_str() + i + (wild ? 8 : 4));
            // Groups are numbered by depth: siblings may share a number, the
            // Unicode group outside them all is 1.
            unsigned char g = static_cast<unsigned char>(groups.size() + 2);
            groups.push_back(g);
            out += '\xFF';
            out += '\x02';
            out += static_cast<char>(g);
            out += static_cast<char>(wild ? 3 : 2);
            out += static_cast<char>(n);
            i = e + 1;
        } else if (starts("[ELSE]")) {
            out += '\xFF';
            out += '\x04';
            out += static_cast<char>(groups.back());
            i += 6;
        } else if (starts("[END]")) {
            out += '\xFF';
            out += '\x05';
            out += static_cast<char>(groups.back());
            // Popping frees the depth for the next sibling. In Cond, [IF 2] gets group 2 and the
            // [IFWILD 2] inside it group 3, and after both [END]s the following condition starts
            // at 2 again.
            groups.pop_back();
            i += 5;
        } else {
            out += in[i++];
        }
    }
    return out;
}

std::string Repeat(const std::string &in)
{
    // Works on a copy and restarts the search from the beginning after each expansion. This ends
    // because a body holds no further [REPEAT; the first [/REPEAT] found closes the block, so
    // blocks cannot be nested.
    std::string out = in;
    for (size_t b = out.find("[REPEAT "); b != std::string::npos; b = out.find("[REPEAT ")) {
        size_t head = out.find(']', b);
        size_t e = out.find("[/REPEAT]", head);
        // The 8 is the length of "[REPEAT ", and the 9 used in the replacement below is the length
        // of "[/REPEAT]".
        int n = std::atoi(out.c_str() + b + 8);
        std::string body = out.substr(head + 1, e - head - 1), all;
        for (int k = 1; k <= n; k++) {
            std::string one = body;
            // Replacing {K} first does not disturb {K0}, because the closing brace is part of the
            // search text. With K = 2, "k.key{K}" becomes "k.key2" and {K0} becomes " UNION ";
            // with K = 1, {K0} disappears and the block opens with its SELECT.
            for (size_t p = one.find("{K}"); p != std::string::npos; p = one.find("{K}"))
                one.replace(p, 3, std::to_string(k));
            // {K0} opens every repetition but the first with UNION.
            for (size_t p = one.find("{K0}"); p != std::string::npos; p = one.find("{K0}"))
                one.replace(p, 4, k > 1 ? " UNION " : "");
            all += one;
        }
        out.replace(b, e + 9 - b, all);
    }
    return out;
}

// " " + [IF flag] Unicode form [ELSE] plain form [END].
std::string Compile(const std::string &readable, int flag)
{
    // Repetitions are unrolled before the byte form is built, as Expand has no case for {K} or
    // [REPEAT].
    std::string r = Repeat(readable);
    std::string t = " ";
    // These bytes are a hand-written [IF flag] with group number 1, which is why Expand starts its
    // own numbering at 2. The flag is the position of the Unicode argument and so depends on how
    // many arguments come before it: 5 after four arguments, 7 after six.
    t += '\xFF';
    t += '\x02';
    t += '\x01';
    t += '\x02';
    t += static_cast<char>(flag);
    t += Expand(r, true);
    t += '\xFF';
    t += '\x04';
    t += '\x01';
    t += Expand(r, false);
    t += '\xFF';
    t += '\x05';
    t += '\x01';
    return t;
}

// A literal argument of a system procedure, or NULL.
std::string Lit(int n)
{
    // The quotes belong to the template and the argument supplies only the content, already
    // doubled where needed. A blank argument gives the bare word NULL, so the procedure sees a
    // missing parameter and not an empty string.
    std::string a = std::to_string(n);
    return "[IF " + a + "]{N}'{" + a + "}'[ELSE]NULL[END]";
}

// EXECUTE db..proc a, b, ... (the qualifier is argument 1)
std::string SP(const char *proc, int db, std::initializer_list<int> args, const char *tail = "")
{
    // Without a qualifier the procedure is the current database's.
    std::string t = "EXECUTE [IF 1]{" + std::to_string(db) + "}..[END]" + proc + " ";
    bool first = true;
    // The list gives argument numbers in the order of the procedure's parameters, not in the order
    // they were added. {3, 2, 1} therefore passes name, owner and qualifier. The qualifier goes in
    // twice, as a literal here and in identifier form, argument db, before the procedure name.
    for (int a : args) {
        t += (first ? "" : ", ") + Lit(a);
        first = false;
    }
    return t + tail;
}

// An owner or name condition: LIKE when the argument holds a wildcard,
// else equality (like = false: always equality).
std::string Cond(const char *col, int n, bool like)
{
    // Each condition ends in " and ", and a blank argument removes it entirely. A template must
    // therefore follow its conditions with at least one fixed condition, or the WHERE clause would
    // end in a dangling "and".
    std::string a = std::to_string(n);
    // With like = false, a % or _ in the argument is compared as an ordinary character, which
    // suits requests that name one exact table.
    if (!like)
        return "[IF " + a + "]" + col + " = {N}'{" + a + "}' and [END]";
    // The escape clause makes a backslash protect the next character, so these queries need the
    // client's backslashes unchanged. LiteralArg keeps them when the system procedures are not in
    // use.
    return "[IF " + a + "][IFWILD " + a + "]" + col + " like {N}'{" + a + "}' escape '\\' and [ELSE]" + col +
           " = {N}'{" + a + "}' and [END][END]";
}

// The enumerators index the vector built in Template, and T_COUNT gives its size, so it must stay
// last. A new enumerator also needs its own assignment there, or its slot stays an empty string.
enum Templ {
    T_TABLES, T_TABLES_ENUM_QUALIFIER, T_TABLES_ENUM_OWNER, T_TABLES_ENUM_TYPE, T_TABLES_SP,
    T_STATISTICS, T_STATISTICS_SP, T_PRIMARYKEYS, T_PRIMARYKEYS_SP, T_PRIMARYKEYS_SYB12,
    T_FOREIGNKEYS, T_FOREIGNKEYS_SP, T_FOREIGNKEYS_SYB12, T_PROCEDURES, T_PROCEDURES_SP,
    T_COLUMNPRIVILEGES, T_COLUMNPRIVILEGES_SP, T_COLUMNS, T_COLUMNS_SP, T_SPECIAL_ROWID, T_SPECIAL_ROWVER,
    T_SPECIAL_SP, T_PROCEDURECOLUMNS, T_PROCEDURECOLUMNS_SP, T_TABLEPRIVILEGES, T_TABLEPRIVILEGES_SP,
    T_TABLEPRIVILEGES_SYB12, T_COUNT
};

// The column list of a catalog row built from syscolumns c of object o
// owned by u (Columns and ProcedureColumns): the server's type in
// DATA_TYPE, the user type in SQL_DATA_TYPE and the status in NULLABLE, for
// the column-rows handler to correct.
const char *const columnItems =
    "\"DATA_TYPE\" = convert(smallint, c.type), \"TYPE_NAME\" = convert(varchar(30), ''), "
    "\"COLUMN_SIZE\" = convert(int, isnull(c.prec, c.length)), \"BUFFER_LENGTH\" = convert(int, c.length), "
    "\"DECIMAL_DIGITS\" = convert(smallint, c.scale), \"NUM_PREC_RADIX\" = convert(smallint, 10), "
    "\"NULLABLE\" = convert(smallint, c.status), \"REMARKS\" = convert(varchar(254), NULL), "
    "\"COLUMN_DEF\" = convert(varchar(254), NULL), \"SQL_DATA_TYPE\" = convert(smallint, c.usertype), "
    "\"SQL_DATETIME_SUB\" = convert(smallint, NULL), \"CHAR_OCTET_LENGTH\" = convert(int, c.length), "
    "\"ORDINAL_POSITION\" = convert(int, c.colid), \"IS_NULLABLE\" = convert(varchar(3), 'YES') ";

const std::string &Template(Templ t)
{
    // Built by the first call and kept for the life of the process. The language makes this
    // initialisation run once even with several threads, and nothing changes the vector later, so
    // the returned references stay valid.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v(T_COUNT);
        // Reads arguments 2 and 3 as owner and name, 4 as the type list and 5 as the Unicode flag.
        // The list goes in without quotes around it because it brings its own, for example
        // 'U','V'. TABLE_TYPE is widened to 20 characters so that TableTypesHandler can write
        // "SYSTEM TABLE" over the one-letter code.
        std::string tables = "SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
                             "\"TABLE_TYPE\" = convert(varchar(20), o.type), \"REMARKS\" = convert(varchar(1), NULL) "
                             "FROM dbo.sysobjects o, dbo.sysusers u WHERE " +
                             Cond("u.name", 2, true) + Cond("o.name", 3, true) +
                             "[IF 4]o.type in ({4}) and [ELSE]o.type in ('U','S','V') and [END]"
                             "o.uid = u.uid ORDER BY 2, 3";
        v[T_TABLES] = Compile(tables, 5);
        // A typed NULL, not a bare one, so that the enumeration results describe the column as
        // character data just as the ordinary listing does.
        const char *empty = "\"TABLE_NAME\" = convert(varchar(30), NULL), ";
        v[T_TABLES_ENUM_QUALIFIER] =
            Compile(std::string("SELECT \"TABLE_CAT\" = d.name, \"TABLE_SCHEM\" = convert(varchar(30), NULL), ") +
                        empty +
                        "\"TABLE_TYPE\" = convert(varchar(20), NULL), \"REMARKS\" = convert(varchar(1), NULL) "
                        "FROM master.dbo.sysdatabases d ORDER BY 1",
                    5);
        // The join with sysobjects limits the list to users that own at least one object, and
        // DISTINCT reduces an owner of many objects to one row.
        v[T_TABLES_ENUM_OWNER] =
            Compile(std::string("SELECT DISTINCT \"TABLE_CAT\" = convert(varchar(30), NULL), \"TABLE_SCHEM\" = u.name, ") +
                        empty +
                        "\"TABLE_TYPE\" = convert(varchar(20), NULL), \"REMARKS\" = convert(varchar(1), NULL) "
                        "FROM dbo.sysusers u, dbo.sysobjects o WHERE u.uid = o.uid ORDER BY 2",
                    5);
        // Three constant one-row SELECTs joined by UNION. They return the server's letters, which
        // TableTypesHandler turns into names; sorting by letter (S, U, V) also gives the names in
        // order: SYSTEM TABLE, TABLE, VIEW.
        std::string types;
        for (const char *k : {"S", "U", "V"})
            types += std::string(types.empty() ? "" : " UNION ") +
                     "SELECT \"TABLE_CAT\" = convert(varchar(30), NULL), \"TABLE_SCHEM\" = convert(varchar(30), NULL), " +
                     empty + "\"TABLE_TYPE\" = convert(varchar(20), '" + k + "'), \"REMARKS\" = convert(varchar(1), NULL)";
        v[T_TABLES_ENUM_TYPE] = Compile(types + " ORDER BY 4", 5);
        // Here argument 4 lands inside a literal, so TypeFilter supplies it with doubled quotes:
        // ''TABLE'',''VIEW'' inside N'...' reaches the procedure as the value 'TABLE','VIEW'.
        v[T_TABLES_SP] = Compile(SP("sp_tables", 6, {3, 2, 1, 4}), 5);

        // Statistics: the table's own row (TYPE 0), then one SELECT per key
        // position of every index.
        std::string stat =
            "SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
            "\"NON_UNIQUE\" = convert(smallint, NULL), \"INDEX_QUALIFIER\" = convert(varchar(255), NULL), "
            "\"INDEX_NAME\" = convert(varchar(255), NULL), \"TYPE\" = convert(smallint, 0), "
            "\"SEQ_IN_INDEX\" = convert(smallint, NULL), \"COLUMN_NAME\" = convert(varchar(255), NULL), "
            "\"COLLATION\" = convert(char(1), NULL), \"CARDINALITY\" = convert(int, NULL), "
            "\"PAGES\" = convert(int, NULL), \"FILTER_CONDITION\" = convert(varchar(128), NULL) "
            "FROM dbo.sysobjects o, dbo.sysusers u WHERE " +
            Cond("u.name", 2, false) + Cond("o.name", 3, false) +
            "o.uid = u.uid and o.type in ('U','S') UNION "
            "[REPEAT 8]{K0}SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
            "\"NON_UNIQUE\" = convert(smallint, i.status & 2), \"INDEX_QUALIFIER\" = o.name, \"INDEX_NAME\" = i.name, "
            "\"TYPE\" = convert(smallint, CASE WHEN i.indid = 1 THEN 1 ELSE 3 END), \"SEQ_IN_INDEX\" = convert(smallint, {K}), "
            "\"COLUMN_NAME\" = index_col(o.name, i.indid, {K}), \"COLLATION\" = convert(char(1), 'A'), "
            "\"CARDINALITY\" = convert(int, NULL), \"PAGES\" = convert(int, NULL), "
            "\"FILTER_CONDITION\" = convert(varchar(128), NULL) "
            "FROM dbo.sysobjects o, dbo.sysusers u, dbo.sysindexes i WHERE " +
            Cond("u.name", 2, false) + Cond("o.name", 3, false) +
            "[IF 4]i.status & 2 = 2 and [END]o.uid = u.uid and o.type in ('U','S') and i.id = o.id and i.indid > 0 "
            "and i.indid < 255 and i.keycnt >= {K}[/REPEAT] ORDER BY 4, 7, 6, 8";
        // Bit 2 of sysindexes.status marks a unique index. The query returns that bit unchanged in
        // NON_UNIQUE, so a unique index gives 2 until NonUniqueHandler turns it round. Argument 4
        // acts only as a switch: if it is not blank, the second condition on the bit keeps unique
        // indexes only.
        v[T_STATISTICS] = Compile(stat, 5);
        // Here argument 4 is a value, Y or N, and not a switch. The fixed '%' asks for indexes of
        // every name.
        v[T_STATISTICS_SP] = Compile(SP("sp_statistics", 6, {3, 2, 1}, ", '%', {N}'{4}', 'Q'"), 5);

        // Reads keys registered in syskeys, where type 1 is a primary key and key1 to key8 hold
        // column ids. Each repetition joins one of them to syscolumns and gives its number as
        // KEY_SEQ; a position the key does not use matches no column and adds no row.
        std::string pk = "[REPEAT 8]{K0}SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
                         "\"COLUMN_NAME\" = c.name, \"KEY_SEQ\" = convert(smallint, {K}), "
                         "\"PK_NAME\" = convert(varchar(30), NULL) "
                         "FROM dbo.sysobjects o, dbo.sysusers u, dbo.syskeys k, dbo.syscolumns c WHERE " +
                         Cond("u.name", 2, false) + Cond("o.name", 3, false) +
                         "o.uid = u.uid and k.id = o.id and k.type = 1 and c.id = o.id and c.colid = k.key{K}"
                         "[/REPEAT] ORDER BY 1, 2, 3, 5";
        v[T_PRIMARYKEYS] = Compile(pk, 4);
        // From version 12 the key is taken from the index behind a declared constraint, which
        // status bit 2048 marks. The index's own name can then serve as PK_NAME, and keycnt stops
        // the repetitions that lie beyond its columns.
        std::string pk12 = "[REPEAT 8]{K0}SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
                           "\"COLUMN_NAME\" = index_col(o.name, i.indid, {K}), \"KEY_SEQ\" = convert(smallint, {K}), "
                           "\"PK_NAME\" = i.name FROM dbo.sysobjects o, dbo.sysusers u, dbo.sysindexes i WHERE " +
                           Cond("u.name", 2, false) + Cond("o.name", 3, false) +
                           "o.uid = u.uid and i.id = o.id and i.status & 2048 = 2048 and i.keycnt >= {K}"
                           "[/REPEAT] ORDER BY 1, 2, 3, 5";
        v[T_PRIMARYKEYS_SYB12] = Compile(pk12, 4);
        v[T_PRIMARYKEYS_SP] = Compile(SP("sp_pkeys", 5, {3, 2, 1}), 4);

        // Foreign keys: primary-key side 1-3, foreign-key side 4-6.
        std::string fkHead = "SELECT \"PKTABLE_CAT\" = db_name(), \"PKTABLE_SCHEM\" = pu.name, \"PKTABLE_NAME\" = po.name, "
                             "\"PKCOLUMN_NAME\" = pc.name, \"FKTABLE_CAT\" = db_name(), \"FKTABLE_SCHEM\" = fu.name, "
                             "\"FKTABLE_NAME\" = fo.name, \"FKCOLUMN_NAME\" = fc.name, \"KEY_SEQ\" = convert(smallint, {K}), "
                             "\"UPDATE_RULE\" = convert(smallint, 1), \"DELETE_RULE\" = convert(smallint, 1), "
                             "\"FK_NAME\" = convert(varchar(30), NULL), \"PK_NAME\" = convert(varchar(30), NULL), "
                             "\"DEFERRABILITY\" = convert(smallint, 7) ";
        // The order of the conditions does not matter, but the argument numbers do: 2 and 3 are
        // owner and name on the primary-key side, 5 and 6 on the foreign-key side. A client may
        // give just one side; the other side's conditions then vanish.
        std::string fkSides = Cond("po.name", 3, false) + Cond("pu.name", 2, false) + Cond("fo.name", 6, false) +
                              Cond("fu.name", 5, false) +
                              "po.uid = pu.uid and fo.uid = fu.uid and pc.id = po.id and fc.id = fo.id and ";
        // In syskeys a row of type 2 belongs to the foreign-key table: id and keyN are its own
        // side, depid and depkeyN the referenced one. The sort is by foreign-key table and then
        // KEY_SEQ (column 9), which keeps a composite key's columns in order.
        v[T_FOREIGNKEYS] = Compile("[REPEAT 8]{K0}" + fkHead +
                                       "FROM dbo.syskeys k, dbo.sysobjects po, dbo.sysusers pu, dbo.syscolumns pc, "
                                       "dbo.sysobjects fo, dbo.sysusers fu, dbo.syscolumns fc WHERE " +
                                       fkSides +
                                       "k.type = 2 and k.keycnt >= {K} and po.id = k.depid and fo.id = k.id and "
                                       "pc.colid = k.depkey{K} and fc.colid = k.key{K}[/REPEAT] ORDER BY 5, 6, 7, 9",
                                   7);
        // Declared constraints are found in sysreferences, which has up to 16 column pairs per
        // key; hence 16 repetitions here against 8 for syskeys. The output columns are the same,
        // as fkHead is shared.
        v[T_FOREIGNKEYS_SYB12] = Compile("[REPEAT 16]{K0}" + fkHead +
                                             "FROM dbo.sysreferences r, dbo.sysobjects po, dbo.sysusers pu, "
                                             "dbo.syscolumns pc, dbo.sysobjects fo, dbo.sysusers fu, dbo.syscolumns fc "
                                             "WHERE " +
                                             fkSides +
                                             "r.keycnt >= {K} and po.id = r.reftabid and fo.id = r.tableid and "
                                             "pc.colid = r.refkey{K} and fc.colid = r.fokey{K}[/REPEAT] "
                                             "ORDER BY 5, 6, 7, 9",
                                         7);
        // sp_fkeys runs in the primary key's database, else the foreign key's.
        v[T_FOREIGNKEYS_SP] = Compile("EXECUTE [IF 1]{8}..[ELSE][IF 4]{9}..[END][END]sp_fkeys " + Lit(3) + ", " + Lit(2) + ", " +
                                          Lit(1) + ", " + Lit(6) + ", " + Lit(5) + ", " + Lit(4),
                                      7);

        v[T_PROCEDURES] = Compile("SELECT \"PROCEDURE_CAT\" = db_name(), \"PROCEDURE_SCHEM\" = u.name, "
                                  "\"PROCEDURE_NAME\" = o.name, \"NUM_INPUT_PARAMS\" = convert(int, NULL), "
                                  "\"NUM_OUTPUT_PARAMS\" = convert(int, NULL), \"NUM_RESULT_SETS\" = convert(int, NULL), "
                                  "\"REMARKS\" = convert(varchar(254), NULL), \"PROCEDURE_TYPE\" = convert(smallint, 1) "
                                  "FROM dbo.sysobjects o, dbo.sysusers u WHERE " +
                                      Cond("u.name", 2, true) + Cond("o.name", 3, true) +
                                      "o.type = 'P' and o.uid = u.uid ORDER BY 2, 3",
                                  4);
        v[T_PROCEDURES_SP] = Compile(SP("sp_stored_procedures", 5, {3, 2, 1}), 4);

        v[T_COLUMNPRIVILEGES] = Compile("SELECT \"TABLE_CAT\" = convert(varchar(30), NULL), "
                                        "\"TABLE_SCHEM\" = convert(varchar(30), NULL), "
                                        "\"TABLE_NAME\" = convert(varchar(30), NULL), "
                                        "\"COLUMN_NAME\" = convert(varchar(30), NULL), "
                                        "\"GRANTOR\" = convert(varchar(30), NULL), \"GRANTEE\" = convert(varchar(30), NULL), "
                                        "\"PRIVILEGE\" = convert(varchar(32), NULL), "
                                        "\"IS_GRANTABLE\" = convert(varchar(3), NULL) FROM dbo.sysobjects WHERE 1 = 0",
                                        5);
        v[T_COLUMNPRIVILEGES_SP] = Compile(SP("sp_column_privileges", 6, {3, 2, 1, 4}), 5);

        // The four leading columns put DATA_TYPE at zero-based position 4, which ColumnRowsHandler
        // expects with argument 0. Column 17 in the sort is ORDINAL_POSITION, so adding or
        // removing a column means changing both the sort and the handler's offsets.
        v[T_COLUMNS] = Compile(std::string("SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, "
                                           "\"TABLE_NAME\" = o.name, \"COLUMN_NAME\" = c.name, ") +
                                   columnItems + "FROM dbo.sysobjects o, dbo.sysusers u, dbo.syscolumns c WHERE " +
                                   Cond("u.name", 2, true) + Cond("o.name", 3, true) + Cond("c.name", 4, true) +
                                   "o.type in ('U','S','V') and o.uid = u.uid and c.id = o.id ORDER BY 2, 3, 17",
                               5);
        v[T_COLUMNS_SP] = Compile(SP("sp_columns", 6, {3, 2, 1, 4}), 5);
        // COLUMN_TYPE comes between the names and the shared list and moves everything behind it
        // by one. The sort therefore uses 18 where the table columns use 17, and the handlers get
        // 1 as their argument. Status bit 64 marks an output parameter, reported as 2; the others
        // are reported as 1.
        v[T_PROCEDURECOLUMNS] =
            Compile(std::string("SELECT \"PROCEDURE_CAT\" = db_name(), \"PROCEDURE_SCHEM\" = u.name, "
                                "\"PROCEDURE_NAME\" = o.name, \"COLUMN_NAME\" = c.name, ") +
                        "\"COLUMN_TYPE\" = convert(smallint, CASE WHEN c.status & 64 = 64 THEN 2 ELSE 1 END), " +
                        columnItems + "FROM dbo.sysobjects o, dbo.sysusers u, dbo.syscolumns c WHERE " +
                        Cond("u.name", 2, true) + Cond("o.name", 3, true) + Cond("c.name", 4, true) +
                        "o.type = 'P' and o.uid = u.uid and c.id = o.id ORDER BY 2, 3, 18",
                    5);
        v[T_PROCEDURECOLUMNS_SP] = Compile(SP("sp_sproc_columns", 6, {3, 2, 1, 4}), 5);

        // Best row id: the columns of every unique index, the index id in
        // column 9, the first index first; the handler keeps that one.
        v[T_SPECIAL_ROWID] =
            Compile("[REPEAT 8]{K0}SELECT \"SCOPE\" = convert(smallint, 0), \"COLUMN_NAME\" = c.name, "
                    "\"DATA_TYPE\" = convert(smallint, c.type), \"TYPE_NAME\" = convert(varchar(30), ''), "
                    "\"COLUMN_SIZE\" = convert(int, isnull(c.prec, c.length)), \"BUFFER_LENGTH\" = convert(int, c.length), "
                    "\"DECIMAL_DIGITS\" = convert(smallint, c.scale), \"PSEUDO_COLUMN\" = convert(smallint, c.usertype), "
                    "\"INDEX_ID\" = convert(smallint, i.indid) "
                    "FROM dbo.sysobjects o, dbo.sysusers u, dbo.sysindexes i, dbo.syscolumns c WHERE " +
                        Cond("u.name", 2, false) + Cond("o.name", 3, false) +
                        "o.uid = u.uid and i.id = o.id and i.status & 2 = 2 and i.indid > 0 and i.indid < 255 "
                        "and i.keycnt >= {K} and c.id = o.id and c.name = index_col(o.name, i.indid, {K})"
                        "[/REPEAT] ORDER BY 9",
                    4);
        // Finds the table's timestamp column by user type 80 stored as type 37. Size, length and
        // type are constants already in ODBC's terms, so this result needs no handler.
        v[T_SPECIAL_ROWVER] = Compile("SELECT \"SCOPE\" = convert(smallint, NULL), \"COLUMN_NAME\" = c.name, "
                                      "\"DATA_TYPE\" = convert(smallint, -2), \"TYPE_NAME\" = convert(varchar(30), 'TIMESTAMP'), "
                                      "\"COLUMN_SIZE\" = convert(int, 8), \"BUFFER_LENGTH\" = convert(int, 8), "
                                      "\"DECIMAL_DIGITS\" = convert(smallint, NULL), \"PSEUDO_COLUMN\" = convert(smallint, 1) "
                                      "FROM dbo.sysobjects o, dbo.sysusers u, dbo.syscolumns c WHERE " +
                                          Cond("u.name", 2, false) + Cond("o.name", 3, false) +
                                          "o.uid = u.uid and c.id = o.id and c.usertype = 80 and c.type = 37",
                                      4);
        // Uses a longer argument list than the two queries above: three one-letter options sit at
        // 4 to 6, which moves the Unicode flag to 7 and the database to 8.
        v[T_SPECIAL_SP] = Compile(SP("sp_special_columns", 8, {3, 2, 1}, ", {N}'{4}', {N}'{5}', {N}'{6}'"), 7);

        // sysusers is joined three times, for owner, grantor and grantee. Only protect types 204
        // and 205 pass, both grants, with 204 carrying the right to grant further. The action
        // filter admits five codes, four of which have their own WHEN, so ELSE stands for 151
        // alone.
        std::string priv = "SELECT \"TABLE_CAT\" = db_name(), \"TABLE_SCHEM\" = u.name, \"TABLE_NAME\" = o.name, "
                           "\"GRANTOR\" = g.name, \"GRANTEE\" = e.name, \"PRIVILEGE\" = convert(varchar(32), "
                           "CASE p.action WHEN 193 THEN 'SELECT' WHEN 195 THEN 'INSERT' WHEN 196 THEN 'DELETE' "
                           "WHEN 197 THEN 'UPDATE' ELSE 'REFERENCES' END), \"IS_GRANTABLE\" = convert(varchar(3), "
                           "CASE WHEN p.protecttype = 204 THEN 'YES' ELSE 'NO' END) "
                           "FROM dbo.sysobjects o, dbo.sysusers u, dbo.sysprotects p, dbo.sysusers g, dbo.sysusers e "
                           "WHERE " +
                           Cond("u.name", 2, true) + Cond("o.name", 3, true) +
                           "o.type in ('U','S','V') and o.uid = u.uid and p.id = o.id and p.protecttype in (204, 205) "
                           "and p.action in (151, 193, 195, 196, 197) and g.uid = p.grantor and e.uid = p.uid ";
        v[T_TABLEPRIVILEGES] = Compile(priv + "ORDER BY 1, 2, 3, 6", 4);
        // Same query with the grantee as an additional sort key, which fixes the order of several
        // grantees holding the same privilege.
        v[T_TABLEPRIVILEGES_SYB12] = Compile(priv + "ORDER BY 1, 2, 3, 6, 5", 4);
        v[T_TABLEPRIVILEGES_SP] = Compile(SP("sp_table_privileges", 5, {3, 2, 1}), 4);
        return v;
    }();
    return all[t];
}

}  // namespace

char *DDBracketEscape(const char *text)
{
    if (!text)
        return nullptr;
    // Rewrites the ODBC pattern escape into a bracket class for the system procedures: "my\_tab"
    // becomes "my[_]tab". The result is a malloc'ed copy that the caller must free.
    std::string out;
    for (const char *p = text; *p; p++) {
        // The test for a following character leaves a lone backslash at the end as ordinary text,
        // and keeps the step below from running past the terminator.
        if (*p == '\\' && p[1]) {
            out += '[';
            out += *++p;
            out += ']';
        } else {
            out += *p;
        }
    }
    return strdup(out.c_str());
}

namespace {

// The arguments of one template expansion, owned here.
struct Args {
    // Position i in the vector is template argument i + 1. A null entry is allowed and marks an
    // argument as missing. Each non-null pointer must come from malloc, since the destructor frees
    // it; a copy of the struct would free it twice, so pass it by reference.
    std::vector<char *> v;
    ~Args()
    {
        for (char *p : v)
            std::free(p);
    }
    // Takes over the pointer; the caller must not free it or add it a second time.
    void add(char *p) { v.push_back(p); }
    // For constants and borrowed strings, which the destructor could not free.
    void add_copy(const char *p) { v.push_back(p ? strdup(p) : nullptr); }
};

// A client string as a literal argument: bracket-escaped for the system
// procedures, then quoted.
char *LiteralArg(const SybConn *c, const char *text)
{
    if (!text)
        return nullptr;
    // The direct queries carry their own escape clause, so backslashes stay as they are and only
    // quotes are doubled.
    if (!c->useSP)
        return SQLQuoteLiteral(text);
    // Bracket escaping comes first and quoting second, so the quoted text is the final one. The
    // intermediate copy is released here, and only the quoted string goes to the caller.
    char *b = DDBracketEscape(text);
    char *q = b ? SQLQuoteLiteral(b) : nullptr;
    std::free(b);
    return q;
}

// A database name as an identifier: empty for none, a plain name as it is,
// anything else quoted as the server quotes identifiers. False when the
// server has no way to quote it.
bool IdentArg(const SybConn *c, const char *text, char **out)
{
    *out = nullptr;
    // A missing database is not an error. It yields an empty string, distinct from the null that
    // reports failure.
    if (FBlank(text))
        return (*out = strdup("")) != nullptr;
    char *plain = SQLQuoteIdent(text, 0);
    if (plain) {
        *out = plain;
        return true;
    }
    *out = SybQuoteIdent(c, text);
    // False leaves the output null, and the callers then refuse the whole request, so a name that
    // cannot be quoted does not reach the statement.
    return *out != nullptr;
}

// The Unicode flag: national literals on TDS 5 and later, not on SQL Anywhere.
char *UnicodeFlag(const SybConn *c) { return c->tdsMajor > 4 && !SybIsAnywhere(c) ? strdup("Y") : nullptr; }

SybCursor *FindCursor(handle_t h)
{
    // A cursor without a connection is treated as an invalid handle. Callers can therefore use
    // cur->conn without testing it again.
    auto *cur = static_cast<SybCursor *>(HandleValidate(&crsHandles, h));
    return cur && cur->conn ? cur : nullptr;
}

// Labels a catalog result answers with, by column (1-based); ends at 0.
const SybCatLabel tableLabels[] = {{1, "TABLE_CAT"}, {2, "TABLE_SCHEM"}, {0, nullptr}};
// The same table serves the query and the system procedure, since both give these columns in the
// same positions. Its address is also compared in SybCatalogRelabel, so it must stay one single
// object.
const SybCatLabel statisticsLabels[] = {
    {1, "TABLE_CAT"}, {2, "TABLE_SCHEM"}, {8, "ORDINAL_POSITION"}, {10, "ASC_OR_DESC"}, {0, nullptr}};
const SybCatLabel procedureLabels[] = {{1, "PROCEDURE_CAT"}, {2, "PROCEDURE_SCHEM"}, {0, nullptr}};
// Replaces four labels at once, the catalog and schema on both sides of the key; the remaining
// labels stay as the server sent them.
const SybCatLabel foreignKeyLabels[] = {
    {1, "PKTABLE_CAT"}, {2, "PKTABLE_SCHEM"}, {5, "FKTABLE_CAT"}, {6, "FKTABLE_SCHEM"}, {0, nullptr}};

// Expands templ, prepares it with the catalog flag set and executes it;
// the handler, its argument and the labels are the cursor's once that
// succeeded.
int DDExecTemplate(handle_t h, Templ templ, Args &args, SybPostFetch handler, int16_t handlerArg,
                   const SybCatLabel *labels)
{
    SybCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    // Cleared before anything can fail. A cursor used earlier for another catalog request would
    // otherwise run the old handler over a result of a different shape.
    cur->postFetch = nullptr;
    cur->catLabels = nullptr;
    mpl_pool pool;
    mpl_init(&pool);
    const std::string &t = Template(templ);
    // Arguments are passed by position, and a template may refer only to numbers that were added.
    // The expanded text belongs to the pool and stays usable until the pool is destroyed below.
    BuildSQLDynamic(&pool, t.c_str(), args.v.data(), static_cast<uint32_t>(args.v.size()));
    auto *text = static_cast<char *>(mpl_finish(&pool));
    // The flag is up only during the prepare, so that later statements on the same cursor are
    // handled as the client's own.
    cur->catalogFlag = 1;
    int rc = SYB_Prepare(h, text);
    cur->catalogFlag = 0;
    if (rc == TNV_OK) {
        // The catalog's own EXECUTE is sent as the text built here and read
        // as a row result, not taken apart as a client's procedure call.
        Request &req = cur->common.request;
        req.kind = REQ_SELECT;
        if (req.flags & REQ_PROC_CALL) {
            req.flags &= static_cast<uint16_t>(~(REQ_PROC_CALL | REQ_CALL_FORM));
            // The request needs a copy of its own because the pool holding the text is destroyed
            // before the execute. The old native text is released only after the copy exists, so a
            // failed allocation leaves the request with a valid pointer.
            char *own = strdup(text);
            if (!own) {
                rc = TNV_ERR_MEMORY;
            } else {
                std::free(req.native);
                req.native = own;
            }
        }
    }
    // Runs on success and on failure alike; the early return comes after it so that the pool
    // cannot leak.
    mpl_destroy(&pool);
    if (rc != TNV_OK)
        return rc;
    rc = SYB_Execute(h);
    // A warning still leaves a usable result, so it installs the handler like a plain success.
    // After any other code the cursor keeps the null handler and labels set at the start.
    if (rc == TNV_OK || rc == TNV_ERR_WITH_WARNING) {
        cur->postFetch = handler;
        cur->catalogArg = handlerArg;
        cur->catLabels = labels;
        SybCatalogRelabel(cur);
    }
    return rc;
}

// ---- post-fetch handlers ---------------------------------------------------------

bool IsText(const SybConn *c, const Dataset *ds, int col)
{
    // A result with fewer columns than expected fails this test as well, so handlers report a
    // column type error and do not read past the column array.
    if (col >= ds->ncols)
        return false;
    ctype_t t = ds->cols[col].type;
    // There are two layouts: a cell with a two-byte length before the characters, and a
    // zero-terminated wchar_t cell, which is accepted only on a UTF-8 connection. The text helpers
    // below branch on the same distinction.
    return t == CTYPE_VCHR16 || (c->utf8 && t == CTYPE_WVCHR);
}
bool IsType(const Dataset *ds, int col, ctype_t t) { return col < ds->ncols && ds->cols[col].type == t; }

int32_t GetInt(const Dataset *ds, int col, int32_t row)
{
    const Coldata &c = ds->cols[col];
    // NULL reads as 0, so a caller that must tell the two apart has to ask IsNull first. The
    // column's type must have been checked too, because anything other than the 16-bit type is
    // read as four bytes.
    if (c.ind[row] == IND_NULL)
        return 0;
    const unsigned char *p = Dataset_Cell(&c, row);
    if (c.type == CTYPE_SGN16) {
        int16_t v;
        // Copied, not read through a cast pointer, since a cell's address need not be aligned for
        // the integer.
        std::memcpy(&v, p, 2);
        return v;
    }
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
bool IsNull(const Dataset *ds, int col, int32_t row) { return ds->cols[col].ind[row] == IND_NULL; }

void SetInt(Dataset *ds, int col, int32_t row, int32_t v)
{
    Coldata &c = ds->cols[col];
    unsigned char *p = Dataset_Cell(&c, row);
    if (c.type == CTYPE_SGN16) {
        // Narrows without a range check, so callers must pass values that fit 16 bits. The type
        // codes, digits and flags written by the handlers do.
        auto s = static_cast<int16_t>(v);
        std::memcpy(p, &s, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
    // Writing a value also ends a NULL state, so callers can fill cells that arrived as NULL.
    c.ind[row] = IND_VALUE;
}
void SetNull(Dataset *ds, int col, int32_t row) { ds->cols[col].ind[row] = IND_NULL; }

// Writes a name (ASCII) into a text cell, cut to what the cell holds.
void SetText(Dataset *ds, int col, int32_t row, const char *s)
{
    Coldata &c = ds->cols[col];
    unsigned char *p = Dataset_Cell(&c, row);
    size_t n = std::strlen(s);
    if (c.type == CTYPE_VCHR16) {
        // Two bytes of the cell are the length prefix. A cell of 32 bytes holds 30 characters, and
        // a longer name is cut to fit, with the prefix giving the cut length.
        size_t cap = c.len > 2 ? c.len - 2 : 0;
        if (n > cap)
            n = cap;
        auto len = static_cast<uint16_t>(n);
        std::memcpy(p, &len, 2);
        std::memcpy(p + 2, s, n);
    } else {
        // In the wide layout one position is kept for the terminator, so the capacity is one less
        // than the number of wchar_t in the cell.
        size_t cap = c.len / sizeof(wchar_t);
        cap = cap > 0 ? cap - 1 : 0;
        if (n > cap)
            n = cap;
        for (size_t i = 0; i < n; i++) {
            // Each byte becomes one wide character, which is right only for ASCII; the handlers
            // pass fixed type names.
            wchar_t w = static_cast<unsigned char>(s[i]);
            std::memcpy(p + i * sizeof(wchar_t), &w, sizeof w);
        }
        wchar_t z = 0;
        std::memcpy(p + n * sizeof(wchar_t), &z, sizeof z);
    }
    c.ind[row] = IND_VALUE;
}

// First character of a text cell (0 for NULL or empty).
int FirstChar(const Dataset *ds, int col, int32_t row)
{
    const Coldata &c = ds->cols[col];
    if (c.ind[row] == IND_NULL)
        return 0;
    const unsigned char *p = Dataset_Cell(&c, row);
    if (c.type == CTYPE_VCHR16) {
        uint16_t len;
        std::memcpy(&len, p, 2);
        // Bytes beyond the length prefix are not part of the value, so an empty string must not
        // return whatever lies there. In the wide layout the terminator itself gives 0.
        return len ? p[2] : 0;
    }
    wchar_t w;
    std::memcpy(&w, p, sizeof w);
    return static_cast<int>(w);
}

// Cuts a text cell before its first ';'.
void CutAtSemicolon(Dataset *ds, int col, int32_t row)
{
    Coldata &c = ds->cols[col];
    if (c.ind[row] == IND_NULL)
        return;
    unsigned char *p = Dataset_Cell(&c, row);
    if (c.type == CTYPE_VCHR16) {
        uint16_t len;
        std::memcpy(&len, p, 2);
        // Limits the search to the cell when the stored length is larger than the room behind the
        // prefix.
        if (len > c.len - 2)
            len = static_cast<uint16_t>(c.len - 2);
        auto *semi = static_cast<unsigned char *>(std::memchr(p + 2, ';', len));
        if (semi) {
            // Shortening the prefix is enough; the characters after it stay in place but no longer
            // count. "byroyalty;1" keeps its bytes while the length drops from 11 to 9.
            auto n = static_cast<uint16_t>(semi - (p + 2));
            std::memcpy(p, &n, 2);
        }
        return;
    }
    size_t cap = c.len / sizeof(wchar_t);
    // Stops at the terminator or the end of the cell, whichever comes first, so a cell without a
    // terminator is not read beyond its length.
    for (size_t i = 0; i < cap; i++) {
        wchar_t w;
        std::memcpy(&w, p + i * sizeof w, sizeof w);
        if (w == 0)
            return;
        if (w == L';') {
            wchar_t z = 0;
            std::memcpy(p + i * sizeof w, &z, sizeof z);
            return;
        }
    }
}

int TableTypesHandler(SybCursor *cur, Dataset *ds)
{
    // An empty block counts as success before the column check, since there is nothing to convert.
    // The other handlers open the same way.
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    if (!IsText(cur->conn, ds, 3))
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++) {
        if (IsNull(ds, 3, r))
            continue;
        const char *name;
        // Only the first letter decides, so padding behind a one-letter code does not matter.
        // Letters without a case become OTHER, and a NULL type was skipped above and stays NULL.
        switch (FirstChar(ds, 3, r)) {
        case 'D': name = "DEFAULT"; break;
        case 'L': name = "LOG"; break;
        case 'P': name = "PROCEDURE"; break;
        case 'R': name = "RULE"; break;
        case 'S': name = "SYSTEM TABLE"; break;
        case 'T': name = "TRIGGER"; break;
        case 'U': name = "TABLE"; break;
        case 'V': name = "VIEW"; break;
        default: name = "OTHER"; break;
        }
        SetText(ds, 3, r, name);
    }
    return TNV_OK;
}

int NonUniqueHandler(SybCursor *, Dataset *ds)
{
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    if (!IsType(ds, 3, CTYPE_SGN16))
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++)
        if (!IsNull(ds, 3, r))
            SetInt(ds, 3, r, GetInt(ds, 3, r) == 0 ? 1 : 0);
    return TNV_OK;
}

// Removes the group number that follows a procedure name after a semicolon. It runs for the query
// and for the system procedure; a name without a semicolon is left alone.
int ProcedureNamesHandler(SybCursor *cur, Dataset *ds)
{
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    if (!IsText(cur->conn, ds, 2))
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++)
        CutAtSemicolon(ds, 2, r);
    return TNV_OK;
}

int32_t WideNarrow(const SybConn *c, int32_t t)
{
    // With jetfix set, 64-bit integers (-5) are reported as numeric (2). The test comes first and
    // applies whatever the character setting is.
    if (c->jetfix && t == -5)
        return 2;
    // Moves character types to the side the connection uses: 1, 12 and -1 become -8, -9 and -10 on
    // a UTF-8 connection, and the reverse otherwise. Other codes fall through unchanged.
    if (c->utf8) {
        if (t == 1)
            return -8;
        if (t == 12)
            return -9;
        if (t == -1)
            return -10;
    } else {
        if (t == -10)
            return -1;
        if (t == -9)
            return 12;
        if (t == -8)
            return 1;
    }
    return t;
}

// DATA_TYPE at column dt (0-based), and its copy SQL_DATA_TYPE at sdt (-1: none).
int PatchTypeCodes(SybCursor *cur, Dataset *ds, int dt, int sdt)
{
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    // Both columns are checked before any row is touched, so a rejected block is left unmodified.
    if (!IsType(ds, dt, CTYPE_SGN16) || (sdt >= 0 && !IsType(ds, sdt, CTYPE_SGN16)))
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++) {
        // A NULL type code is left alone together with its copy. GetInt would turn it into 0 and
        // the cell would become a value.
        if (IsNull(ds, dt, r))
            continue;
        int32_t t = WideNarrow(cur->conn, GetInt(ds, dt, r));
        SetInt(ds, dt, r, t);
        if (sdt >= 0)
            SetInt(ds, sdt, r, t);
    }
    return TNV_OK;
}

int TypeCodesHandler(SybCursor *cur, Dataset *ds)
{
    // The argument is the number of columns ahead of the standard layout. Table columns pass 0 and
    // use positions 4 and 13; procedure columns pass 1 for their COLUMN_TYPE and use 5 and 14.
    int k = cur->catalogArg;
    return PatchTypeCodes(cur, ds, k + 4, k + 13);
}
int SpecialTypeCodesHandler(SybCursor *cur, Dataset *ds) { return PatchTypeCodes(cur, ds, 2, -1); }

// One catalog row's type description, rewritten from the server's terms
// into ODBC's.
struct TypeRow {
    // The struct is read and overwritten in one call, so a caller that needs the server's code
    // afterwards must keep its own copy.
    int32_t type;       // in: server type; out: ODBC type
    const char *name;
    int32_t size;       // COLUMN_SIZE
    int32_t length;     // BUFFER_LENGTH
    // On input the scale from syscolumns; on output it stays only for decimal, numeric and unknown
    // types and is a fixed figure for the rest.
    int32_t digits;
    int32_t nullable;
};

// Translates one server type code with its length, user type and status into ODBC's type, name,
// size, length and digits. Codes for nullable variants cover several types, so length or user type
// decides among them. Fields that a case does not set keep the server's values, for instance the
// length of an int.
void MapServerType(const SybConn *c, int32_t usertype, int32_t status, TypeRow *r)
{
    bool w = c->utf8 != 0;
    bool odbc3 = c->odbcVersion >= 3;
    // Timestamp code for the application's ODBC version: 93 from version 3 on, 11 before. Date and
    // time switch in the same way in their own cases.
    int32_t T = odbc3 ? 93 : 11;
    // Taken before set() overwrites r->type; the nullability rule at the end still needs the
    // server's code.
    int32_t st = r->type;
    int32_t len = r->length;
    int32_t digits = 0;
    bool known = true;
    auto set = [&](int32_t t, const char *n) {
        r->type = t;
        r->name = n;
    };
    switch (st) {
    case 34: set(-4, "image"); r->size = r->length = 2147483647; break;
    case 35: set(w ? -10 : -1, "text"); r->size = r->length = 2147483647; break;
    case 45: set(-2, "binary"); r->size = len; break;
    case 37:
        // Type 37 also stores nullable fixed binary columns, and the user type tells the two
        // apart. The same idea separates char from varchar under type 39.
        if (usertype == 3)
            set(-2, "binary");
        else
            set(-3, "varbinary");
        r->size = len;
        break;
    case 48: set(-6, "tinyint"); r->size = 3; break;
    case 52: set(5, "smallint"); r->size = 5; break;
    case 56: set(4, "int"); r->size = 10; break;
    case 38:
        // A nullable integer has one server code for its widths, so the byte length picks the
        // type: 1 gives tinyint, 2 smallint, and any other length int.
        if (len == 1) {
            set(-6, "tinyint");
            r->size = 3;
        } else if (len == 2) {
            set(5, "smallint");
            r->size = 5;
        } else {
            set(4, "int");
            r->size = 10;
        }
        break;
    case 47: set(w ? -8 : 1, "char"); r->size = len; break;
    case 39:
        if (usertype == 1 || usertype == 24)
            set(w ? -8 : 1, "char");
        else
            set(w ? -9 : 12, "varchar");
        r->size = len;
        break;
    case 49:
    case 123: set(odbc3 ? 91 : 9, "date"); r->size = 10; r->length = 6; break;
    case 50: set(-7, "bit"); r->size = 1; break;
    case 51:
    case 147: set(odbc3 ? 92 : 10, "time"); r->size = 12; r->length = 6; break;
    case 55:
    // Two characters are added to the precision for sign and decimal point, so decimal(10,2) gets
    // size 10, length 12 and digits 2.
    case 106: set(3, "decimal"); r->length = r->size + 2; digits = r->digits; break;
    case 58: set(T, "smalldatetime"); r->size = r->length = 16; break;
    case 59: set(7, "real"); r->size = 7; break;
    case 62: set(6, "double precision"); r->size = 15; break;
    case 109:
        if (len == 4)
            set(7, "real");
        else
            set(6, "double precision");
        // The size is filled in only when the server sent none; a precision that did arrive is
        // kept.
        if (r->size == 0)
            r->size = len == 4 ? 7 : 15;
        break;
    case 63:
    case 108: set(2, "numeric"); r->length = r->size + 2; digits = r->digits; break;
    case 60: set(3, "money"); r->size = 19; digits = 4; break;
    case 122: set(3, "smallmoney"); r->size = 10; digits = 4; break;
    case 110:
        if (len == 4) {
            set(3, "smallmoney");
            r->size = 10;
        } else {
            set(3, "money");
            r->size = 19;
        }
        digits = 4;
        break;
    case 61: set(T, "datetime"); r->size = r->length = 16; digits = 3; break;
    case 111:
        if (len == 4) {
            set(T, "smalldatetime");
            r->size = r->length = 16;
        } else {
            set(T, "datetime");
            r->size = r->length = 16;
            digits = 3;
        }
        break;
    // The server counts bytes at two per character, so a length of 20 is reported as size and
    // length 10.
    case 135: set(w ? -8 : 1, "unichar"); r->size = r->length = len / 2; break;
    case 155:
        if (usertype == 34)
            set(w ? -8 : 1, "unichar");
        else
            set(w ? -9 : 12, "univarchar");
        r->size = r->length = len / 2;
        break;
    default:
        set(1, "UNKNOWN");
        // An unknown code is reported as type 1 with the server's size, length and scale kept, and
        // as not nullable whatever its status says.
        known = false;
        digits = r->digits;
        break;
    }
    r->digits = digits;
    // Only a status of exactly 8 counts as nullable, and bit (50) is excluded even then.
    // BestRowIdHandler passes status 0 because it does not use this field.
    r->nullable = known && st != 50 && status == 8 ? 1 : 0;
}

int ColumnRowsHandler(SybCursor *cur, Dataset *ds)
{
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    int k = cur->catalogArg;
    // Offsets for the shared column list; k is 1 when COLUMN_TYPE precedes it. They mirror the
    // order of columnItems, so a column inserted there moves these as well.
    int DT = k + 4, TN = k + 5, CS = k + 6, BL = k + 7, DD = k + 8, NL = k + 10, SDT = k + 13, SUB = k + 14,
        OCT = k + 15, ISN = k + 17;
    // These checks allow the raw reads and writes below, as the Get and Set helpers do not verify
    // types themselves. The octet length is absent here and has its bounds test inside the loop.
    if (!IsType(ds, DT, CTYPE_SGN16) || !IsText(cur->conn, ds, TN) || !IsType(ds, CS, CTYPE_SGN32) ||
        !IsType(ds, BL, CTYPE_SGN32) || !IsType(ds, DD, CTYPE_SGN16) || !IsType(ds, NL, CTYPE_SGN16) ||
        !IsType(ds, SDT, CTYPE_SGN16) || !IsType(ds, SUB, CTYPE_SGN16) || !IsText(cur->conn, ds, ISN))
        return TNV_ERR_COLUMN_TYPE;
    for (int32_t r = 0; r < ds->nrows; r++) {
        // Kept because the DATA_TYPE cell is overwritten below, while the switch on datetime and
        // octet types still needs the server's code.
        int32_t st = GetInt(ds, DT, r);
        TypeRow t{st, "", GetInt(ds, CS, r), GetInt(ds, BL, r), GetInt(ds, DD, r), 0};
        // SQL_DATA_TYPE and NULLABLE arrive with the user type and the raw status, so both must be
        // read here, before the writes below replace them.
        MapServerType(cur->conn, GetInt(ds, SDT, r), GetInt(ds, NL, r), &t);
        SetInt(ds, DT, r, t.type);
        SetText(ds, TN, r, t.name);
        SetInt(ds, CS, r, t.size);
        SetInt(ds, BL, r, t.length);
        SetInt(ds, DD, r, t.digits);
        SetInt(ds, NL, r, t.nullable);
        // The template fills IS_NULLABLE with YES, so only the other case needs writing.
        if (t.nullable == 0)
            SetText(ds, ISN, r, "NO");
        SetNull(ds, SUB, r);
        SetInt(ds, SDT, r, t.type);
        bool octets = false;
        switch (st) {
        case 49: case 123: SetInt(ds, SDT, r, 9); SetInt(ds, SUB, r, 1); break;
        case 51: case 147: SetInt(ds, SDT, r, 10); SetInt(ds, SUB, r, 2); break;
        // Datetime types are split in ODBC's way between a general code and a subcode. Server type
        // 61 on an ODBC 3 connection gives DATA_TYPE 93, SQL_DATA_TYPE 9 and SQL_DATETIME_SUB 3.
        case 58: case 61: case 111: SetInt(ds, SDT, r, 9); SetInt(ds, SUB, r, 3); break;
        // Character and binary types keep the octet length from the query, in bytes. A unichar
        // column of 20 bytes therefore shows 20 here but 10 as its size. All other types get NULL.
        case 34: case 35: case 37: case 39: case 45: case 47: case 135: case 155: octets = true; break;
        default: break;
        }
        if (!octets && OCT < ds->ncols)
            SetNull(ds, OCT, r);
    }
    return TNV_OK;
}

// Catalog argument states of the best-row-id handler.
constexpr int16_t BESTROW_NONE = -1;  // no row seen yet
// Both states are negative and so cannot be mistaken for an index id, which the query limits to 1
// through 254.
constexpr int16_t BESTROW_CUT = -2;   // the first index has ended

// Keeps the rows of the first unique index and drops everything behind them. Since a result
// arrives in several blocks, the id of the index being kept lives in catalogArg between calls.
// This relies on the query's sort by index id: rows with ids 1, 1, 3 leave two rows and end the
// result.
int BestRowIdHandler(SybCursor *cur, Dataset *ds)
{
    if (ds->ncols == 0 || ds->nrows == 0)
        return TNV_OK;
    if (!IsType(ds, 2, CTYPE_SGN16) || !IsText(cur->conn, ds, 3) || !IsType(ds, 4, CTYPE_SGN32) ||
        !IsType(ds, 5, CTYPE_SGN32) || !IsType(ds, 6, CTYPE_SGN16) || !IsType(ds, 7, CTYPE_SGN16) ||
        !IsType(ds, 8, CTYPE_SGN16))
        return TNV_ERR_COLUMN_TYPE;
    int32_t keep = ds->nrows;
    for (int32_t r = 0; r < ds->nrows; r++) {
        // Covers a block fetched after the cut: its first row already sets keep to 0, so the block
        // comes back empty.
        if (cur->catalogArg == BESTROW_CUT) {
            keep = r;
            break;
        }
        int32_t id = GetInt(ds, 8, r);
        if (cur->catalogArg == BESTROW_NONE) {
            cur->catalogArg = static_cast<int16_t>(id);
        } else if (id != cur->catalogArg) {
            cur->catalogArg = BESTROW_CUT;
            keep = r;
            break;
        }
        TypeRow t{GetInt(ds, 2, r), "", GetInt(ds, 4, r), GetInt(ds, 5, r), GetInt(ds, 6, r), 0};
        // PSEUDO_COLUMN arrives with the user type, which is read here and replaced below by 1,
        // ODBC's code for a column that is not a pseudo column.
        MapServerType(cur->conn, GetInt(ds, 7, r), 0, &t);
        SetInt(ds, 2, r, t.type);
        SetText(ds, 3, r, t.name);
        SetInt(ds, 4, r, t.size);
        SetInt(ds, 5, r, t.length);
        SetInt(ds, 6, r, t.digits);
        SetInt(ds, 7, r, 1);
    }
    if (keep < ds->nrows || cur->catalogArg == BESTROW_CUT) {
        // Lowering the row count is enough to hide the rest; rows from keep on stay unconverted in
        // the block.
        ds->nrows = keep;
        // The rest of the result is not wanted: dropped now, it cannot hold
        // the connection's next statement off.
        int rc = SybEndResult(cur);
        if (rc != TNV_OK)
            return rc;
    }
    return TNV_OK;
}

// ---- table types of the ordinary listing --------------------------------------------

// Whether the comma-separated list holds the entry (left-trimmed, quotes
// around it optional, case-insensitive).
bool ListHas(const std::string &upper, const char *want)
{
    size_t p = 0;
    // The bound includes the size itself, so an empty list or a trailing comma yields one last
    // empty item. The missing comma then ends the loop.
    while (p <= upper.size()) {
        size_t e = upper.find(',', p);
        std::string item = upper.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t b = item.find_first_not_of(" \t");
        // Blanks go first and quotes second, so " 'TABLE' " and TABLE both match TABLE. Entries
        // are compared whole, which means TABLE does not match inside SYSTEM TABLE. The caller
        // must pass the list in upper case.
        item = b == std::string::npos ? "" : item.substr(b);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.pop_back();
        if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'')
            item = item.substr(1, item.size() - 2);
        if (item == want)
            return true;
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return false;
}

// The type filter for the listing, SQL built from fixed strings only.
std::string TypeFilter(const char *types, bool sp)
{
    // An empty filter counts as a blank argument, so the query uses its fixed list of three types
    // and the procedure gets NULL.
    if (!types)
        return "";
    std::string up;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    for (const char *p = types; *p; p++)
        up += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // Each entry begins with a comma so that hits can simply be joined. spForm has doubled quotes
    // because it ends up inside a literal, while code stands directly in an IN list.
    struct Kind {
        const char *name, *spForm, *code;
    };
    const Kind kinds[] = {{"TABLE", ",''TABLE''", ",'U'"}, {"VIEW", ",''VIEW''", ",'V'"},
                          {"SYSTEM TABLE", ",''SYSTEM TABLE''", ",'S'"}};
    std::string out;
    for (const Kind &k : kinds)
        if (ListHas(up, k.name))
            out += sp ? k.spForm : k.code;
    // Drops the leading comma. "view, table" without system procedures gives 'U','V': the order
    // follows the table above and not the client's list.
    return out.empty() ? "" : out.substr(1);
}

SybConn *ConnOf(handle_t h)
{
    SybCursor *cur = FindCursor(h);
    return cur ? cur->conn : nullptr;
}

}  // namespace

// Lists tables without looking for enumeration requests, which SYB_DDTables sorts out first.
// Arguments are added as qualifier, owner, name, type list, Unicode flag and database, numbers 1
// to 6 in both templates.
int DDTablesMain(handle_t h, DDTables *a, int useSP)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    args.add(LiteralArg(c, a->catalog));
    args.add(LiteralArg(c, a->schema));
    args.add(LiteralArg(c, a->table));
    std::string filter = TypeFilter(a->types, useSP != 0);
    args.add(strdup(filter.c_str()));
    args.add(UnicodeFlag(c));
    char *db = nullptr;
    if (useSP && !IdentArg(c, a->catalog, &db))
        return TNV_ERR_INVALID_ARG;
    // Added as null when the query is used, since that template does not refer to argument 6. Once
    // added it is freed with the others.
    args.add(db);
    // The procedure's type names are left as they come, so no handler is set; the query returns
    // letters and needs one.
    if (useSP)
        return DDExecTemplate(h, T_TABLES_SP, args, nullptr, 0, nullptr);
    return DDExecTemplate(h, T_TABLES, args, TableTypesHandler, 0, nullptr);
}

int SYB_DDTables(handle_t h, DDTables *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    // The result is a set of bits: 1 asks for the qualifiers, 2 for the owners and 8 for the table
    // types. They are tested below in that order, so the first one set decides.
    int e = CalculateEnum(a->catalog, a->schema, a->table, a->types);
    if (!(e & (1 | 2 | 8)))
        return DDTablesMain(h, a, c->useSP);
    Args args;
    // Four empty places keep the Unicode flag at number 5, the position these templates were
    // compiled with.
    for (int i = 0; i < 4; i++)
        args.add(nullptr);
    args.add(UnicodeFlag(c));
    if (e & 1)
        return DDExecTemplate(h, T_TABLES_ENUM_QUALIFIER, args, nullptr, 0, nullptr);
    if (e & 2)
        return DDExecTemplate(h, T_TABLES_ENUM_OWNER, args, nullptr, 0, nullptr);
    return DDExecTemplate(h, T_TABLES_ENUM_TYPE, args, TableTypesHandler, 0, nullptr);
}

namespace {

// Qualifier, owner, name (and a fourth name) as literal arguments.
void NameArgs(Args &args, const SybConn *c, std::initializer_list<const char *> names)
{
    // A null name stays null but still takes its place, so the numbers behind it do not move.
    for (const char *n : names)
        args.add(LiteralArg(c, n));
}

// The trailing Unicode flag and, for the system procedures, the database
// identifier; false when the database cannot be quoted.
bool TailArgs(Args &args, const SybConn *c, const char *database)
{
    // The flag must directly follow the request's own arguments and the database must follow the
    // flag, because the templates number them so: with three names they are 4 and 5.
    args.add(UnicodeFlag(c));
    if (!c->useSP)
        return true;
    char *db = nullptr;
    if (!IdentArg(c, database, &db))
        return false;
    args.add(db);
    return true;
}

// A request on one table that Microsoft answers with its system procedure
// (refused without them) and Sybase with a query of its system tables,
// written one way before 12.0 and another from it.
template <class A>
int TableRequest(handle_t h, A *a, Templ sp, Templ before12, Templ from12)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->table});
    if (!TailArgs(args, c, a->catalog))
        return TNV_ERR_INVALID_ARG;
    // Version 12000 stands for 12.0. Keys and privileges use one query below it and another from
    // it on, while a Microsoft server gets the procedure whatever its version.
    Templ t = SybIsMicrosoft(c) ? sp : c->sybVersion < 12000 ? before12 : from12;
    // Without system procedures TailArgs adds no database, and the procedure's template needs that
    // argument, so the request is refused here.
    if (t == sp && !c->useSP)
        return TNV_ERR_INVALID_ARG;
    return DDExecTemplate(h, t, args, nullptr, 0, tableLabels);
}

}  // namespace

int SYB_DDColumns(handle_t h, DDColumns *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->table, a->column});
    if (!TailArgs(args, c, a->catalog))
        return TNV_ERR_INVALID_ARG;
    // The procedure already describes types in ODBC's codes, so only the wide or narrow character
    // codes need adjusting. The query returns raw server codes and needs the full translation.
    if (c->useSP)
        return DDExecTemplate(h, T_COLUMNS_SP, args, TypeCodesHandler, 0, tableLabels);
    return DDExecTemplate(h, T_COLUMNS, args, ColumnRowsHandler, 0, tableLabels);
}

int SYB_DDProcedureColumns(handle_t h, DDProcedureColumns *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->procedure, a->column});
    if (!TailArgs(args, c, a->catalog))
        return TNV_ERR_INVALID_ARG;
    // Same choice as for table columns, but with 1 as the handler argument, because COLUMN_TYPE
    // moves the type columns one place to the right.
    if (c->useSP)
        return DDExecTemplate(h, T_PROCEDURECOLUMNS_SP, args, TypeCodesHandler, 1, procedureLabels);
    return DDExecTemplate(h, T_PROCEDURECOLUMNS, args, ColumnRowsHandler, 1, procedureLabels);
}

int SYB_DDStatistics(handle_t h, DDStatistics *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->table});
    // In ODBC the value 0 asks for unique indexes only, so the test is for zero and not for a true
    // value.
    bool unique = a->unique == 0;
    // The text depends on the template: the procedure receives Y or N as a value, while the query
    // tests only for blank, so "UNIQUE" turns its filter on and "" leaves it off.
    args.add_copy(c->useSP ? (unique ? "Y" : "N") : (unique ? "UNIQUE" : ""));
    if (!TailArgs(args, c, a->catalog))
        return TNV_ERR_INVALID_ARG;
    if (c->useSP)
        return DDExecTemplate(h, T_STATISTICS_SP, args, nullptr, 0, statisticsLabels);
    return DDExecTemplate(h, T_STATISTICS, args, NonUniqueHandler, 0, statisticsLabels);
}

int SYB_DDPrimaryKeys(handle_t h, DDPrimaryKeys *a)
{
    // Before version 12 the key comes from syskeys and has no name; from 12 on it comes from the
    // constraint's index and carries the index name.
    return TableRequest(h, a, T_PRIMARYKEYS_SP, T_PRIMARYKEYS, T_PRIMARYKEYS_SYB12);
}

int SYB_DDForeignKeys(handle_t h, DDForeignKeys *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->pkcatalog, a->pkschema, a->pktable, a->fkcatalog, a->fkschema, a->fktable});
    args.add(UnicodeFlag(c));
    Templ t = SybIsMicrosoft(c) ? T_FOREIGNKEYS_SP : c->sybVersion < 12000 ? T_FOREIGNKEYS : T_FOREIGNKEYS_SYB12;
    if (t == T_FOREIGNKEYS_SP) {
        char *pk = nullptr, *fk = nullptr;
        // Both names are quoted and added before the result is tested, so whichever one succeeded
        // is owned by args and freed on the error return. They become arguments 8 and 9.
        bool ok = IdentArg(c, a->pkcatalog, &pk);
        args.add(pk);
        ok = IdentArg(c, a->fkcatalog, &fk) && ok;
        args.add(fk);
        if (!ok)
            return TNV_ERR_INVALID_ARG;
    }
    return DDExecTemplate(h, t, args, nullptr, 0, foreignKeyLabels);
}

int SYB_DDProcedures(handle_t h, DDProcedures *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->procedure});
    if (!TailArgs(args, c, a->catalog))
        return TNV_ERR_INVALID_ARG;
    // Both sources go through the same handler, since it leaves names without a semicolon
    // untouched.
    return DDExecTemplate(h, c->useSP ? T_PROCEDURES_SP : T_PROCEDURES, args, ProcedureNamesHandler, 0,
                          procedureLabels);
}

int SYB_DDSpecialColumns(handle_t h, DDSpecialColumns *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    Args args;
    NameArgs(args, c, {a->catalog, a->schema, a->table});
    if (c->useSP) {
        // Translates the ODBC numbers into the procedure's letters. Identifier 2 asks for row
        // version columns, scope 0 for the current row only, and nullable 1 accepts columns that
        // can be NULL; any other number takes the second letter.
        args.add_copy(a->identifier == 2 ? "V" : "R");
        args.add_copy(a->scope == 0 ? "C" : "T");
        args.add_copy(a->nullable == 1 ? "U" : "O");
        if (!TailArgs(args, c, a->catalog))
            return TNV_ERR_INVALID_ARG;
        return DDExecTemplate(h, T_SPECIAL_SP, args, SpecialTypeCodesHandler, 0, nullptr);
    }
    // The queries have no option letters, so the flag is argument 4 here and not 7 as in the
    // procedure's template.
    args.add(UnicodeFlag(c));
    if (a->identifier == 1)
        return DDExecTemplate(h, T_SPECIAL_ROWID, args, BestRowIdHandler, BESTROW_NONE, nullptr);
    return DDExecTemplate(h, T_SPECIAL_ROWVER, args, nullptr, 0, nullptr);
}

int SYB_DDTablePrivileges(handle_t h, DDTablePrivileges *a)
{
    // On a Sybase server the two versions differ only in the sort order.
    return TableRequest(h, a, T_TABLEPRIVILEGES_SP, T_TABLEPRIVILEGES, T_TABLEPRIVILEGES_SYB12);
}

int SYB_DDColumnPrivileges(handle_t h, DDColumnPrivileges *a)
{
    SybConn *c = ConnOf(h);
    if (!c || !a)
        return TNV_ERR_INVALID_ARG;
    // The system procedure on every server: the system tables have no
    // per-column grants in a form a query reads.
    Args args;
    auto lit = [&](const char *s) { return s ? (c->useSP ? LiteralArg(c, s) : SQLQuoteLiteral(s)) : nullptr; };
    args.add(lit(a->catalog));
    args.add(lit(a->schema));
    args.add(lit(a->table));
    args.add(lit(a->column));
    args.add(UnicodeFlag(c));
    char *db = nullptr;
    // Quoted whether or not system procedures are enabled, because this request runs one in either
    // case. The template expects it as argument 6.
    if (!IdentArg(c, a->catalog, &db))
        return TNV_ERR_INVALID_ARG;
    args.add(db);
    return DDExecTemplate(h, T_COLUMNPRIVILEGES_SP, args, nullptr, 0, tableLabels);
}

void SybCatalogRelabel(SybCursor *cur)
{
    // Without labels or a column description there is nothing to rename, so the call is harmless
    // on any cursor.
    if (!cur->catLabels || !cur->cols)
        return;
    for (const SybCatLabel *l = cur->catLabels; l->column; l++) {
        // Positions beyond the actual result are skipped, so a server that returns fewer columns
        // causes no write past the array.
        if (l->column > cur->ncols)
            continue;
        Coldesc &d = cur->cols[l->column - 1];
        std::snprintf(d.label, sizeof d.label, "%s", l->label);
    }
    // The label table's address identifies a statistics result. On UTF-8 connections its tenth
    // column, a single character, is described as varchar and fetched in the length-prefixed
    // narrow form.
    if (cur->catLabels == statisticsLabels && cur->conn->utf8 && cur->ncols >= 10) {
        Coldesc &d = cur->cols[9];
        d.sqlType = 12;
        d.scale = 0;
        d.fetchType = CTYPE_VCHR16;
    }
}

// ---- type information ------------------------------------------------------------

namespace {

// Chosen outside the values the table uses, whose lowest type code is -10. PutNumber turns it into
// a NULL cell, so no column may use -15 as a real value.
constexpr int32_t NUL = -15;  // a NULL value in the table below

// One row of the type information result, in the order of the initialisers below. Null strings
// become NULL cells, as NUL does for numbers. LOCAL_TYPE_NAME and INTERVAL_PRECISION have no
// field, because the fetch fills them itself.
struct TypeInfoRow {
    const char *name;
    int16_t dataType;
    int32_t precision;
    const char *prefix, *suffix, *params;
    int16_t nullable, caseSensitive, searchable, unsignedAttr, money, autoInc;
    int16_t minScale, maxScale;
    int16_t sqlDataType, sub;
    int32_t radix;
};

// clang-format off
enum TI { TI_CHAR, TI_NCHAR, TI_VARCHAR, TI_NVARCHAR, TI_TEXT, TI_NTEXT, TI_BIT, TI_TINYINT, TI_SMALLINT, TI_INT,
          TI_REAL, TI_DOUBLE, TI_BINARY, TI_VARBINARY, TI_IMAGE, TI_DATETIME_A, TI_DATETIME_B, TI_SMALLDT_A,
          TI_SMALLDT_B, TI_MONEY, TI_SMALLMONEY, TI_NUMERIC, TI_DECIMAL38, TI_DECIMAL10, TI_DATE_A, TI_DATE_B,
          TI_TIME_A, TI_TIME_B };
// Must keep the order of enum TI, whose enumerators are used as indexes. Pairs ending in _A and _B
// differ only in the type code, ODBC 2 against ODBC 3: 11 and 93 for datetime.
const TypeInfoRow typeInfoRows[] = {
    {"char", 1, 255, "'", "'", "length", 1, 1, 3, NUL, 0, NUL, NUL, NUL, 1, NUL, NUL},
    {"nchar", -8, 255, "'", "'", "length", 1, 1, 3, NUL, 0, NUL, NUL, NUL, -8, NUL, NUL},
    {"varchar", 12, 2000, "'", "'", "max length", 1, 1, 3, NUL, 0, NUL, NUL, NUL, 12, NUL, NUL},
    {"nvarchar", -9, 2000, "'", "'", "max length", 1, 1, 3, NUL, 0, NUL, NUL, NUL, -9, NUL, NUL},
    {"text", -1, 63000, "'", "'", nullptr, 1, 1, 1, NUL, 0, NUL, NUL, NUL, -1, NUL, NUL},
    {"ntext", -10, 63000, "'", "'", nullptr, 1, 1, 1, NUL, 0, NUL, NUL, NUL, -10, NUL, NUL},
    {"bit", -7, 1, nullptr, nullptr, nullptr, 0, 0, 2, 1, 0, 0, 0, 0, -7, NUL, NUL},
    {"tinyint", -6, 3, nullptr, nullptr, nullptr, 1, 0, 2, 1, 0, 0, 0, 0, -6, NUL, 10},
    {"smallint", 5, 5, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, 0, 0, 5, NUL, 10},
    {"int", 4, 10, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, 0, 0, 4, NUL, 10},
    {"real", 7, 7, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, NUL, NUL, 7, NUL, 2},
    {"double precision", 6, 15, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, NUL, NUL, 6, NUL, 2},
    {"binary", -2, 255, "0x", nullptr, "length", 1, 0, 2, 0, 0, 0, NUL, NUL, -2, NUL, NUL},
    {"varbinary", -3, 255, "0x", nullptr, "max length", 1, 0, 2, 0, 0, 0, NUL, NUL, -3, NUL, NUL},
    {"image", -4, 63000, "0x", nullptr, nullptr, 1, 0, 0, 0, 0, 0, NUL, NUL, -4, NUL, NUL},
    {"datetime", 11, 16, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, 3, 3, 9, 3, NUL},
    {"datetime", 93, 16, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, 3, 3, 9, 3, NUL},
    {"smalldatetime", 11, 16, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, 0, 0, 9, 3, NUL},
    {"smalldatetime", 93, 16, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, 0, 0, 9, 3, NUL},
    {"money", 3, 19, nullptr, nullptr, nullptr, 1, 0, 2, 0, 1, 0, 4, 4, 3, NUL, 10},
    {"smallmoney", 3, 10, nullptr, nullptr, nullptr, 1, 0, 2, 0, 1, 0, 4, 4, 3, NUL, 10},
    {"numeric", 2, 38, nullptr, nullptr, "precision,scale", 1, 0, 2, 0, 0, 0, 0, 28, 2, NUL, 10},
    {"decimal", 3, 38, nullptr, nullptr, "precision,scale", 1, 0, 2, 0, 0, 0, 0, 28, 3, NUL, 10},
    {"decimal", 3, 10, nullptr, nullptr, "precision,scale", 1, 0, 2, 0, 0, 0, 0, 28, 3, NUL, 10},
    {"date", 9, 10, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, NUL, NUL, 9, 1, NUL},
    {"date", 91, 10, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, NUL, NUL, 9, 1, NUL},
    {"time", 10, 8, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, NUL, NUL, 9, 2, NUL},
    {"time", 92, 8, "'", "'", nullptr, 1, 0, 3, NUL, 0, NUL, NUL, NUL, 9, 2, NUL},
};
// clang-format on

struct TypeInfoCol {
    const char *label;
    int32_t sqlType;
    ctype_t cType;
    // Character width for text columns and 0 for numbers. SYB_DDTypeInfo uses the zero to tell the
    // two kinds apart.
    uint32_t width;
};
const TypeInfoCol typeInfoCols[19] = {
    {"TYPE_NAME", 12, CTYPE_VCHR, 16},      {"DATA_TYPE", 5, CTYPE_SGN16, 0},
    {"PRECISION", 4, CTYPE_SGN32, 0},       {"LITERAL_PREFIX", 12, CTYPE_VCHR, 2},
    {"LITERAL_SUFFIX", 12, CTYPE_VCHR, 2},  {"CREATE_PARAMS", 12, CTYPE_VCHR, 32},
    {"NULLABLE", 5, CTYPE_SGN16, 0},        {"CASE_SENSITIVE", 5, CTYPE_SGN16, 0},
    {"SEARCHABLE", 5, CTYPE_SGN16, 0},      {"UNSIGNED_ATTRIBUTE", 5, CTYPE_SGN16, 0},
    {"MONEY", 5, CTYPE_SGN16, 0},           {"AUTO_INCREMENT", 5, CTYPE_SGN16, 0},
    {"LOCAL_TYPE_NAME", 12, CTYPE_VCHR, 16}, {"MINIMUM_SCALE", 5, CTYPE_SGN16, 0},
    {"MAXIMUM_SCALE", 5, CTYPE_SGN16, 0},   {"SQL_DATA_TYPE", 5, CTYPE_SGN16, 0},
    {"SQL_DATETIME_SUB", 5, CTYPE_SGN16, 0}, {"SQL_NUM_PREC_RADIX", 4, CTYPE_SGN32, 0},
    {"INTERVAL_PRECISION", 5, CTYPE_SGN16, 0},
};

// The server has the date-only and time-only types of the Sybase kind:
// Sybase 15 and later over TDS 5.0 (the version figure keeps two parts, so
// 12.5.1, the first with them, cannot be told from 12.5.0; Microsoft
// servers send no such types over TDS 7.x).
bool HasDateTypes(const SybConn *c) { return !SybIsMicrosoft(c) && c->tdsMajor == 5 && c->sybVersion >= 15000; }

// The row of the counter's position for "all types", advancing the counter
// past the rows that do not apply; -1 at the end.
int NextAllRow(const SybConn *c, int32_t *counter)
{
    // Selects the ODBC 2 or ODBC 3 variant of the four datetime entries, so one listing does not
    // show both.
    bool b = c->odbcVersion >= 3;
    bool dates = HasDateTypes(c);
    // Types run in ascending code from ntext (-10) to varchar (12), with the datetime kinds at the
    // end. The position matters as well: the loop recognises the wide types as the first three
    // entries and date and time as the last two.
    const int order[] = {TI_NTEXT, TI_NVARCHAR, TI_NCHAR, TI_BIT, TI_TINYINT, TI_IMAGE, TI_VARBINARY,
                         TI_BINARY, TI_TEXT, TI_CHAR, TI_NUMERIC, TI_DECIMAL38, TI_MONEY, TI_SMALLMONEY,
                         TI_DECIMAL10, TI_INT, TI_SMALLINT, TI_DOUBLE, TI_REAL, TI_VARCHAR,
                         b ? TI_DATETIME_B : TI_DATETIME_A, b ? TI_SMALLDT_B : TI_SMALLDT_A,
                         b ? TI_DATE_B : TI_DATE_A, b ? TI_TIME_B : TI_TIME_A};
    constexpr int32_t n = sizeof order / sizeof order[0];
    while (*counter < n) {
        // The counter moves before the tests, so a skipped entry is not met again and the next
        // call resumes behind the row returned. Without UTF-8 and without date types, 19 of the 24
        // entries are returned.
        int32_t i = (*counter)++;
        if (i < 3 && !c->utf8)
            continue;
        if (i == n - 2 && !dates)
            continue;
        if (i == n - 1 && !dates)
            continue;
        return order[i];
    }
    return -1;
}

// The one row a single type answers, or -1.
int SingleRow(const SybConn *c, int16_t type)
{
    bool dates = HasDateTypes(c);
    switch (type) {
    // A request for 64-bit integers (-5) is answered with the char row, whose DATA_TYPE remains 1.
    case 1: case -5: return TI_CHAR;
    case 12: return TI_VARCHAR;
    case -1: return TI_TEXT;
    case -8: return TI_NCHAR;
    case -9: return TI_NVARCHAR;
    case -10: return TI_NTEXT;
    case -7: return TI_BIT;
    case -6: return TI_TINYINT;
    case 5: return TI_SMALLINT;
    case 4: return TI_INT;
    case 7: return TI_REAL;
    case 6: case 8: return TI_DOUBLE;
    case 2: return TI_NUMERIC;
    case 3: return TI_DECIMAL38;
    case -2: return TI_BINARY;
    case -3: return TI_VARBINARY;
    case -4: return TI_IMAGE;
    case 11: return TI_DATETIME_A;
    case 93: return TI_DATETIME_B;
    // Without a date type the datetime row answers a request for date. Time has no such substitute
    // below, and -1 gives an empty result.
    case 9: return dates ? TI_DATE_A : TI_DATETIME_A;
    case 91: return dates ? TI_DATE_B : TI_DATETIME_B;
    case 10: return dates ? TI_TIME_A : -1;
    case 92: return dates ? TI_TIME_B : -1;
    default: return -1;
    }
}

void PutText(Coldata *col, int32_t row, const char *s)
{
    if (!s) {
        col->ind[row] = IND_NULL;
        return;
    }
    char *cell = reinterpret_cast<char *>(Dataset_Cell(col, row));
    // Cuts the text to the column's length and terminates it, so an entry too long for its column
    // cannot overrun the cell.
    std::snprintf(cell, col->len, "%s", s);
    col->ind[row] = IND_VALUE;
}

void PutNumber(Coldata *col, int32_t row, int32_t v)
{
    // The marker must be caught before the narrowing below, as it would otherwise be stored as the
    // number -15.
    if (v == NUL) {
        col->ind[row] = IND_NULL;
        return;
    }
    unsigned char *cell = Dataset_Cell(col, row);
    if (col->type == CTYPE_SGN16) {
        auto s = static_cast<int16_t>(v);
        std::memcpy(cell, &s, 2);
    } else {
        std::memcpy(cell, &v, 4);
    }
    col->ind[row] = IND_VALUE;
}

}  // namespace

int SYB_DDTypeInfo(handle_t h, int16_t sqltype)
{
    SybCursor *cur = FindCursor(h);
    if (!cur)
        return TNV_ERR_INVALID_ARG;
    // From here on, each return has to release the connection, including the one after a failed
    // allocation.
    if (!SybConnAcquire(cur->conn->handle))
        return TNV_ERR_INVALID_ARG;
    // Drops whatever statement the cursor held, so that the new column description does not mix
    // with the old one.
    SybUnPrepareCursor(cur);
    cur->postFetch = nullptr;
    cur->catLabels = nullptr;
    Coldesc *d = AllocColdesc(19);
    if (!d) {
        SybConnRelease(cur->conn);
        return TNV_ERR_MEMORY;
    }
    for (int i = 0; i < 19; i++) {
        const TypeInfoCol &k = typeInfoCols[i];
        std::snprintf(d[i].label, sizeof d[i].label, "%s", k.label);
        d[i].dbType = -9999;
        d[i].sqlType = k.sqlType;
        d[i].nullable = 1;
        d[i].fetchType = k.cType;
        d[i].fetchLength = k.width;
        // Text columns use their width, integers 10 digits and small integers 5. The display size
        // of a number has one more place for the sign, giving 11 and 6.
        d[i].precision = k.width ? static_cast<int32_t>(k.width) : k.sqlType == 4 ? 10 : 5;
        d[i].display = d[i].precision + (k.width ? 0 : 1);
    }
    cur->cols = d;
    cur->ncols = 19;
    cur->described = 1;
    // Executed but not prepared: there is no statement an Execute could
    // send again.
    cur->common.flags |= SYBS_EXECUTED;
    cur->pseudoKind = SYBS_PSEUDO_TYPEINFO;
    // Type 0 asks for all types. The field holds handler state in the other catalog requests; here
    // it stays constant, and typeInfoRows carries the progress.
    cur->catalogArg = sqltype;
    cur->typeInfoRows = 0;
    SybConnRelease(cur->conn);
    return TNV_OK;
}

// Produces up to n rows from the constant table, continuing where the last call stopped, without
// contacting the server. Fewer rows than asked for, or none, means the list is finished. With 19
// applicable types and n = 10, three calls return 10, 9 and 0 rows.
int TypeInfoFetch(SybCursor *cur, uint16_t n, Dataset *out)
{
    // A request for no rows gets an empty dataset without columns but one that is still
    // initialised, so the caller can treat it like any other.
    if (Dataset_Init(out, n ? 19 : 0) != TNV_OK)
        return TNV_ERR_MEMORY;
    if (n == 0)
        return TNV_OK;
    out->ncols = 19;
    for (int i = 0; i < 19; i++) {
        out->cols[i].type = typeInfoCols[i].cType;
        // Lengths have to be set before the columns are allocated, since the buffers are sized
        // from them.
        out->cols[i].len = Dataset_SizeCol(typeInfoCols[i].cType, typeInfoCols[i].width);
    }
    if (Dataset_AllocColumns(out, n) != TNV_OK) {
        Dataset_Done(out);
        return TNV_ERR_MEMORY;
    }
    int32_t got = 0;
    while (got < n) {
        int row;
        if (cur->catalogArg == 0) {
            row = NextAllRow(cur->conn, &cur->typeInfoRows);
        } else {
            // For a single type typeInfoRows is a plain done flag: the first pass returns the row
            // and the second gives -1. A type without a row ends on the first pass.
            row = cur->typeInfoRows == 0 ? SingleRow(cur->conn, cur->catalogArg) : -1;
            cur->typeInfoRows = 1;
        }
        if (row < 0)
            break;
        const TypeInfoRow &r = typeInfoRows[row];
        Coldata *c = out->cols;
        PutText(&c[0], got, r.name);
        PutNumber(&c[1], got, r.dataType);
        PutNumber(&c[2], got, r.precision);
        PutText(&c[3], got, r.prefix);
        PutText(&c[4], got, r.suffix);
        PutText(&c[5], got, r.params);
        PutNumber(&c[6], got, r.nullable);
        PutNumber(&c[7], got, r.caseSensitive);
        PutNumber(&c[8], got, r.searchable);
        PutNumber(&c[9], got, r.unsignedAttr);
        PutNumber(&c[10], got, r.money);
        PutNumber(&c[11], got, r.autoInc);
        // The local name repeats the type name, as the table holds no translated names.
        PutText(&c[12], got, r.name);
        PutNumber(&c[13], got, r.minScale);
        PutNumber(&c[14], got, r.maxScale);
        PutNumber(&c[15], got, r.sqlDataType);
        PutNumber(&c[16], got, r.sub);
        PutNumber(&c[17], got, r.radix);
        // No listed type is an interval, so this column is NULL in each row.
        PutNumber(&c[18], got, NUL);
        got++;
    }
    out->nrows = got;
    return TNV_OK;
}

}  // namespace tnv
