package tarnvale.jdbc2;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The bridge's test program: java tarnvale.jdbc2.BridgeTest GROUP SOURCE.
 * SOURCE is "sqlite" or "pg" (data sources tnvlite and tnvpg of the private
 * ODBC definitions the test driver set up; the PostgreSQL account comes in
 * TNV_PG_USER and TNV_PG_PASSWORD). Each group is a table of cases walked
 * by one loop; every case prints "ok NAME" or "FAIL NAME: why", and the
 * program exits 1 when any case failed.
 */
public class BridgeTest {
    static final String ENC = "UTF-8";
    static final int CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, ROWSET_SIZE = 0x32030009;
    static final int AUTOCOMMIT = 0x22030000, DEFER_LONG = 0x2201000f, DBMS_NAME = 0x21040011;
    static final int KEYSET = 1, DYNAMIC = 2, STATIC = 3;
    static final int READ_ONLY = 1, LOCK = 2;
    static final int SP_UPDATE = 2, SP_DELETE = 3;

    static String source;
    static boolean pg;
    static int failures;

    interface Body { void run() throws Exception; }

    static final class Case {
        final String name;
        final Body body;
        Case(String name, Body body) { this.name = name; this.body = body; }
    }

    static Case c(String name, Body body) { return new Case(name, body); }

    static void walk(Case... cases) {
        for (Case k : cases) {
            try {
                k.body.run();
                System.out.println("ok " + k.name);
            } catch (Throwable t) {
                failures++;
                System.out.println("FAIL " + k.name + ": " + t);
                t.printStackTrace(System.out);
            }
        }
    }

    static void check(boolean cond, String what) {
        if (!cond) throw new AssertionError(what);
    }

    static void eq(Object want, Object got, String what) {
        if (want == null ? got != null : !want.equals(got))
            throw new AssertionError(what + ": want <" + want + "> got <" + got + ">");
    }

    /** The call must throw DRVException with code. */
    static void code(int code, Body b) throws Exception {
        try {
            b.run();
        } catch (DRVException e) {
            eq(code, e.code, "DRVException code");
            return;
        }
        throw new AssertionError("no DRVException " + code);
    }

    /** The call must throw an exception of class cls (message when not null). */
    static void raises(Class<? extends Throwable> cls, String msg, Body b) throws Exception {
        try {
            b.run();
        } catch (Throwable t) {
            if (!cls.isInstance(t)) throw new AssertionError("want " + cls.getName() + " got " + t, t);
            if (msg != null) eq(msg, t.getMessage(), "message");
            return;
        }
        throw new AssertionError("nothing thrown, want " + cls.getName());
    }

    // ---- connections and statements ----

    static String dsn() { return pg ? "tnvpg" : "tnvlite"; }
    static String user() { return pg ? System.getenv("TNV_PG_USER") : null; }
    static String password() { return pg ? System.getenv("TNV_PG_PASSWORD") : null; }

    static int connect() throws DRVException {
        return CApi._connect("jdbc", dsn(), null, null, user(), password(), 0, ENC, null);
    }

    static void exec(int con, String sql) throws DRVException {
        int st = CApi._cursor(con);
        try {
            CApi._prepare(st, sql, ENC);
            CApi._execute(st);
        } finally {
            CApi._endcursor(st);
        }
    }

    /** A statement option; "option value changed" is only a warning. */
    static void option(int st, int id, int value) throws DRVException {
        try {
            CApi._setdrvparameter(st, id, value, ENC);
        } catch (DRVException e) {
            if (e.code != TnvErr.TNV_ERR_OPTION_CHANGED) throw e;
        }
    }

    /** Long SQL types fetched as long values (the driver describes them as counted cells). */
    static Coldesc[] longify(Coldesc[] cols) {
        for (Coldesc c : cols) {
            if (c.sqlType == -1 && c.fetchType == 20) c.fetchType = 15;
            if (c.sqlType == -4 && c.fetchType == 23) c.fetchType = 16;
            if (c.sqlType == -10 && c.fetchType == 27) c.fetchType = 26;
        }
        return cols;
    }

    static void execQuiet(int con, String sql) {
        try { exec(con, sql); } catch (DRVException e) { /* a DROP of a table not there */ }
    }

    static String table(int con, String name, String columns) throws DRVException {
        execQuiet(con, "DROP TABLE " + name);
        exec(con, "CREATE TABLE " + name + " (" + columns + ")");
        return name;
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x & 0xFF));
        return s.toString();
    }

    /** A cell as text, by fetch type. */
    static String cell(Dataset d, int r, int c, String enc) throws Exception {
        if (d.longdata[c + d.nCols * r] instanceof TNVInputStreamFactory) return "<held>";
        if (d.isNull(r, c)) return "~";
        int t = d.cols[c].fetchType;
        switch (t) {
            case 2: case 6: return Integer.toString(d.getInt(r, c) & 0xFF);
            case 7: return Integer.toString(d.getInt(r, c) & 0xFFFF);
            case 3: case 4: case 5: return Integer.toString(d.getInt(r, c));
            case 8: return Long.toString(d.getInt(r, c) & 0xFFFFFFFFL);
            case 9: return Float.toString(d.getFloat(r, c));
            case 10: return Double.toString(d.getDouble(r, c));
            case 11: return String.format("%04d-%02d-%02d", d.unit(r, c, 1), d.unit(r, c, 2), d.unit(r, c, 3));
            case 12: return String.format("%02d:%02d:%02d", d.unit(r, c, 1), d.unit(r, c, 2), d.unit(r, c, 3));
            case 13: return String.format("%04d-%02d-%02d %02d:%02d:%02d", d.unit(r, c, 1), d.unit(r, c, 2),
                    d.unit(r, c, 3), d.unit(r, c, 4), d.unit(r, c, 5), d.unit(r, c, 6));
            case 14: case 16: case 21: case 22: case 23: return hex(d.getBytes(r, c));
            default: return d.getString(r, c, enc).replaceAll(" +$", "");
        }
    }

    /** Every row of a query, cells joined by '|'. */
    static List<String> query(int con, String sql, String enc) throws Exception {
        int st = CApi._cursor(con);
        try {
            CApi._prepare(st, sql, enc);
            CApi._execute(st);
            return rows(st, enc, 1000);
        } finally {
            CApi._endcursor(st);
        }
    }

    static List<String> rows(int st, String enc, int per) throws Exception {
        Coldesc[] cols = longify(CApi._describecolumns(st, enc));
        List<String> out = new ArrayList<>();
        for (Dataset d; (d = CApi._fetch(st, per, cols)) != null; ) {
            for (int r = 0; r < d.nRows; r++) {
                StringBuilder s = new StringBuilder();
                for (int c = 0; c < d.nCols; c++) s.append(c > 0 ? "|" : "").append(cell(d, r, c, enc));
                out.add(s.toString());
            }
        }
        return out;
    }

    static List<String> xrows(Xfetchres x, String enc) throws Exception {
        List<String> out = new ArrayList<>();
        Dataset d = x.pRowSet.ds;
        for (int r = 0; d != null && r < x.crow; r++) {
            StringBuilder s = new StringBuilder();
            for (int c = 0; c < d.nCols; c++) s.append(c > 0 ? "|" : "").append(cell(d, r, c, enc));
            out.add(s.toString());
        }
        return out;
    }

    static void fill10(int con) throws Exception {
        table(con, "jt_ten", "id integer NOT NULL PRIMARY KEY, name varchar(20), v integer");
        for (int i = 1; i <= 10; i++)
            exec(con, "INSERT INTO jt_ten VALUES (" + i + ", 'n" + i + "', " + (i == 4 ? "NULL" : "" + i) + ")");
    }

    // ---- groups ----

    /** Every native method that takes a handle, with a valid one and with invalid ones. */
    static void handles() throws Exception {
        int con = connect();
        int st = CApi._cursor(con);
        int bad = 0x10001234, none = 0;
        interface H { void call(int h) throws Exception; }
        Object[][] conMethods = {
            {"_endconnect", (H) h -> CApi._endconnect(h)},
            {"_nativesql", (H) h -> CApi._nativesql(h, "SELECT 1", ENC)},
            {"_commit", (H) h -> CApi._commit(h)},
            {"_rollback", (H) h -> CApi._rollback(h)},
            {"_cursor", (H) h -> CApi._cursor(h)},
            {"_preparej", (H) h -> CApi._preparej(h, "SELECT 1", READ_ONLY, 0, ENC)},
            {"_savepointj", (H) h -> CApi._savepointj(h, 0, "s", ENC)},
            {"_getdrvparameter(connection id)", (H) h -> CApi._getdrvparameter(h, AUTOCOMMIT, ENC)},
            {"_setdrvparameter(connection id)", (H) h -> CApi._setdrvparameter(h, AUTOCOMMIT, 1, ENC)},
        };
        Object[][] stmtMethods = {
            {"_endcursor", (H) h -> CApi._endcursor(h)},
            {"_getcursorname", (H) h -> CApi._getcursorname(h, ENC)},
            {"_setcursorname", (H) h -> CApi._setcursorname(h, "c1", ENC)},
            {"_prepare", (H) h -> CApi._prepare(h, "SELECT 1", ENC)},
            {"_parameters", (H) h -> CApi._parameters(h, null)},
            {"_execute", (H) h -> CApi._execute(h)},
            {"_describecolumns", (H) h -> CApi._describecolumns(h, ENC)},
            {"_describeparams", (H) h -> CApi._describeparams(h, ENC)},
            {"_bind", (H) h -> CApi._bind(h, null)},
            {"_fetch", (H) h -> CApi._fetch(h, 1, null)},
            {"_close", (H) h -> CApi._close(h)},
            {"_moreresults", (H) h -> CApi._moreresults(h)},
            {"_extendedfetch", (H) h -> CApi._extendedfetch(h, 1, null)},
            {"_setpos", (H) h -> CApi._setpos(h, 1, 0, 0, null, null)},
            {"_getdata", (H) h -> CApi._getdata(h, 1, 0, 10)},
            {"_columnprivileges", (H) h -> CApi._columnprivileges(h, null, null, "t", null, ENC)},
            {"_columns", (H) h -> CApi._columns(h, null, null, "t", null, ENC)},
            {"_foreignkeys", (H) h -> CApi._foreignkeys(h, null, null, "t", null, null, null, ENC)},
            {"_primarykeys", (H) h -> CApi._primarykeys(h, null, null, "t", ENC)},
            {"_procedurecolumns", (H) h -> CApi._procedurecolumns(h, null, null, "p", null, ENC)},
            {"_procedures", (H) h -> CApi._procedures(h, null, null, "p", ENC)},
            {"_specialcolumns", (H) h -> CApi._specialcolumns(h, null, null, "t", 1, 0, 1, ENC)},
            {"_statistics", (H) h -> CApi._statistics(h, null, null, "t", 1, 0, ENC)},
            {"_tableprivileges", (H) h -> CApi._tableprivileges(h, null, null, "t", ENC)},
            {"_tables", (H) h -> CApi._tables(h, null, null, "t", null, ENC)},
            {"_typeinfo", (H) h -> CApi._typeinfo(h, 0)},
            {"_extendedfetch2", (H) h -> CApi._extendedfetch2(h, 1, 1, null)},
            {"_execute2", (H) h -> CApi._execute2(h, "SELECT 1", null, null, ENC)},
            {"_executej", (H) h -> CApi._executej(h, "SELECT 1", null, null, 1, ENC)},
            {"_fetchprocj", (H) h -> CApi._fetchprocj(h, ENC)},
            {"_extendedfetch2j", (H) h -> CApi._extendedfetch2j(h, 1, 1, null)},
            {"_getdataj", (H) h -> CApi._getdataj(h, 1, 0, 10)},
            {"_getdrvparameter(cursor id)", (H) h -> CApi._getdrvparameter(h, ROWSET_SIZE, ENC)},
            {"_setdrvparameter(cursor id)", (H) h -> CApi._setdrvparameter(h, ROWSET_SIZE, 1, ENC)},
        };
        List<Case> cases = new ArrayList<>();
        for (Object[] m : conMethods) {
            H h = (H) m[1];
            for (int wrong : new int[] {none, bad, st})
                cases.add(c(m[0] + " with handle " + Integer.toHexString(wrong),
                        () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(wrong))));
        }
        for (Object[] m : stmtMethods) {
            H h = (H) m[1];
            for (int wrong : new int[] {none, 0x20001234, con})
                cases.add(c(m[0] + " with handle " + Integer.toHexString(wrong),
                        () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(wrong))));
        }
        cases.add(c("_errinfo with handle 0", () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._errinfo(0, ENC))));
        cases.add(c("_errinfo on both kinds of handle", () -> {
            check(CApi._errinfo(con, ENC) != null, "connection");
            check(CApi._errinfo(st, ENC) != null, "statement");
        }));
        cases.add(c("handles carry their registry's tag", () -> {
            eq(0x1000, con >>> 16, "connection tag");
            eq(0x2000, st >>> 16, "statement tag");
        }));
        cases.add(c("valid handles: cursor, prepare, execute, close, endcursor", () -> {
            int s = CApi._cursor(con);
            CApi._prepare(s, "SELECT 1", ENC);
            CApi._execute(s);
            CApi._close(s);
            CApi._endcursor(s);
            code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._endcursor(s));
        }));
        cases.add(c("_cancel returns at once on any handle", () -> {
            CApi._cancel(st);
            CApi._cancel(0);
        }));
        walk(cases.toArray(new Case[0]));
        CApi._endcursor(st);
        CApi._endconnect(con);
    }

    static void connects() throws Exception {
        walk(
            c("connect and end", () -> {
                int con = connect();
                check((con >>> 16) == 0x1000, "handle");
                CApi._endconnect(con);
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._endconnect(con));
            }),
            c("connect read-only with any non-zero value", () -> {
                int con = CApi._connect(null, dsn(), null, null, user(), password(), 7, ENC, null);
                eq(1, CApi._getdrvparameter(con, AUTOCOMMIT, ENC), "autocommit after connect");
                CApi._endconnect(con);
            }),
            c("an unknown data source", () -> {
                try {
                    CApi._connect("jdbc", "no_such_dsn", null, null, null, null, 0, ENC, null);
                    throw new AssertionError("connected");
                } catch (DRVException e) {
                    check(e.code != 0, "a code");
                }
            }),
            c("a wrong password (PostgreSQL)", () -> {
                if (!pg) return;
                code(TnvErr.TNV_ERR_CONNECT_FAILED,
                        () -> CApi._connect("jdbc", dsn(), null, null, user(), "not-" + password(), 0, ENC, null));
            }),
            c("a connection string in connectOptions with an empty database", () -> {
                String cs = "DSN=" + dsn() + (pg ? ";UID=" + user() + ";PWD=" + password() : "");
                int con = CApi._connect("jdbc", "", cs, null, null, null, 0, ENC, null);
                eq(Arrays.asList("1"), query(con, "SELECT 1", ENC), "query");
                CApi._endconnect(con);
            }));
    }

    static void drvparams() throws Exception {
        int con = connect();
        int st = CApi._cursor(con);
        walk(
            c("text identifier gives a String", () -> {
                Object v = CApi._getdrvparameter(con, DBMS_NAME, ENC);
                check(v instanceof String, "String: " + v);
                check(((String) v).toLowerCase().contains(pg ? "postgres" : "sqlite"), "name " + v);
            }),
            c("integer identifier gives an Integer", () -> eq(1, CApi._getdrvparameter(con, AUTOCOMMIT, ENC), "autocommit")),
            c("server-class identifier", () ->
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._getdrvparameter(con, 0x12030000, ENC))),
            c("value kind other than text or integer", () ->
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._getdrvparameter(con, 0x23030000, ENC))),
            c("autocommit off and on", () -> {
                CApi._setdrvparameter(con, AUTOCOMMIT, 0, ENC);
                eq(0, CApi._getdrvparameter(con, AUTOCOMMIT, ENC), "off");
                CApi._setdrvparameter(con, AUTOCOMMIT, 1, ENC);
                eq(1, CApi._getdrvparameter(con, AUTOCOMMIT, ENC), "on");
            }),
            c("integer identifier with a null value", () -> {
                code(TnvErr.TNV_ERR_GENERAL, () -> CApi._setdrvparameter(con, AUTOCOMMIT, null, ENC));
                eq(1, CApi._getdrvparameter(con, AUTOCOMMIT, ENC), "unchanged");
            }),
            c("integer identifier with a String value", () ->
                    raises(Throwable.class, null, () -> CApi._setdrvparameter(con, AUTOCOMMIT, "0", ENC))),
            c("statement options", () -> {
                CApi._setdrvparameter(st, ROWSET_SIZE, 7, ENC);
                eq(7, CApi._getdrvparameter(st, ROWSET_SIZE, ENC), "rowset size");
            }),
            c("connection identifier on a statement handle", () ->
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setdrvparameter(st, AUTOCOMMIT, 0, ENC))));
        CApi._endcursor(st);
        CApi._endconnect(con);
    }

    static void statements() throws Exception {
        int con = connect();
        table(con, "jt_s", "id integer, name varchar(20)");
        walk(
            c("execute and fetch", () -> {
                exec(con, "INSERT INTO jt_s VALUES (1, 'one')");
                eq(Arrays.asList("1|one"), query(con, "SELECT id, name FROM jt_s", ENC), "rows");
            }),
            c("describe columns", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "SELECT id, name FROM jt_s", ENC);
                CApi._execute(st);
                Coldesc[] cd = CApi._describecolumns(st, ENC);
                eq(2, cd.length, "columns");
                eq("id", cd[0].label.toLowerCase(), "label");
                check(cd[0].initialised && cd[1].initialised, "init called");
                CApi._endcursor(st);
            }),
            c("a statement without result columns describes none", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "UPDATE jt_s SET id = id", ENC);
                CApi._execute(st);
                eq(null, CApi._describecolumns(st, ENC), "no columns");
                CApi._endcursor(st);
            }),
            c("a fetch that brings no rows returns null", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "SELECT id FROM jt_s WHERE id < 0", ENC);
                CApi._execute(st);
                eq(null, CApi._fetch(st, 10, CApi._describecolumns(st, ENC)), "no rows");
                CApi._endcursor(st);
            }),
            c("cursor name set and read (SQLite's driver has no cursor names)", () -> {
                int st = CApi._cursor(con);
                try {
                    CApi._setcursorname(st, "jcur1", ENC);
                    eq("jcur1", CApi._getcursorname(st, ENC), "name");
                } catch (DRVException e) {
                    check(!pg && e.code == TnvErr.TNV_ERR_NOT_SUPPORTED, "code " + e.code);
                }
                CApi._endcursor(st);
            }),
            c("native SQL", () -> check(CApi._nativesql(con, "SELECT 1", ENC).contains("SELECT"), "text")),
            c("a failing statement throws the driver's code", () -> {
                int st = CApi._cursor(con);
                try {
                    CApi._prepare(st, "SELECT * FROM jt_no_such_table", ENC);
                    CApi._execute(st);
                    throw new AssertionError("ran");
                } catch (DRVException e) {
                    check(e.code != 0, "code");
                    ErrInfo ei = CApi._errinfo(st, ENC);
                    check(ei.messages.length >= 1, "messages");
                }
                CApi._endcursor(st);
            }),
            c("parameters, bind and execute2 with the text prepared before", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "INSERT INTO jt_s VALUES (?, ?)", ENC);
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 20)});
                p.setInt(0, 0, 2);
                p.setString(0, 1, "two", ENC);
                CApi._execute2(st, null, p, null, ENC);
                p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 20)});
                p.setInt(0, 0, 3);
                p.setNull(0, 1);
                CApi._parameters(st, p);
                CApi._execute(st);
                CApi._endcursor(st);
                eq(Arrays.asList("2|two", "3|~"), query(con, "SELECT id, name FROM jt_s WHERE id > 1 ORDER BY id", ENC), "rows");
            }),
            c("a null element of the bind array", () -> {
                int st = CApi._cursor(con);
                code(TnvErr.TNV_ERR_GENERAL, () -> CApi._bind(st, new Bindesc[] {new Bindesc(4, 5, 10, 0, 1), null}));
                CApi._bind(st, null);
                CApi._bind(st, new Bindesc[0]);
                CApi._endcursor(st);
            }),
            c("more results after the last", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "SELECT 1", ENC);
                CApi._execute(st);
                try { CApi._moreresults(st); } catch (DRVException e) { check(e.code != 0, "code"); }
                CApi._endcursor(st);
            }),
            c("savepoints are not offered by this back end", () ->
                    code(TnvErr.TNV_ERR_NOT_CAPABLE, () -> CApi._savepointj(con, 0, "sp1", ENC))),
            c("prepare-bind-execute-describe in one call", () -> {
                int st = CApi._cursor(con);
                Executejres r = CApi._executej(st, "SELECT id, name FROM jt_s ORDER BY id", null, null, 5, ENC);
                eq(0, r.sts, "status");
                eq(2, r.colDesc.length, "columns");
                eq(null, r.parDesc, "no parameters");
                eq("1|one", rows(st, ENC, 10).get(0), "first row");
                CApi._endcursor(st);
            }),
            c("preparej opens and prepares a cursor", () -> {
                int st = CApi._preparej(con, "SELECT id FROM jt_s ORDER BY id", READ_ONLY, 0, ENC);
                check((st >>> 16) == 0x2000, "statement handle");
                CApi._execute(st);
                eq("1", rows(st, ENC, 10).get(0), "first row");
                CApi._endcursor(st);
            }),
            c("a preparej that fails registers no statement", () -> {
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._preparej(0x10007777, "SELECT 1", READ_ONLY, 0, ENC));
                try {
                    CApi._preparej(con, "SELECT FROM WHERE", READ_ONLY, KEYSET, ENC);
                } catch (DRVException e) {
                    check(e.code != 0, "code");
                }
            }));
        CApi._endconnect(con);
    }

    /** 100,000 rows of every plain type with NULLs, in several fetch calls (the row count is 16-bit). */
    static void bigfetch() throws Exception {
        int con = connect();
        // The sanitizer build reads fewer rows (the same several fetch calls)
        // to stay within seconds.
        final int N = Integer.getInteger("tnv.bigrows", 100000);
        final int per = N >= 100000 ? 30000 : Math.max(1, N / 4);
        table(con, "jt_big", "id integer PRIMARY KEY, i integer, s smallint, f double precision, "
                + "v varchar(20), c char(6), dt date, ts timestamp, b bigint, r real, tm time, n numeric(10,2)");
        String nul = pg ? "NULL" : "NULL";
        if (pg) {
            exec(con, "INSERT INTO jt_big SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE g * 3 END, "
                    + "CASE WHEN g % 11 = 0 THEN NULL ELSE g % 30000 - 15000 END, "
                    + "CASE WHEN g % 13 = 0 THEN NULL ELSE g / 4.0 END, "
                    + "CASE WHEN g % 5 = 0 THEN NULL ELSE 'v' || g END, "
                    + "CASE WHEN g % 17 = 0 THEN NULL ELSE 'c' || (g % 1000) END, "
                    + "CASE WHEN g % 19 = 0 THEN NULL ELSE make_date(2000 + g % 20, 1 + g % 12, 1 + g % 28) END, "
                    + "CASE WHEN g % 23 = 0 THEN NULL ELSE make_timestamp(2001, 1 + g % 12, 1 + g % 28, g % 24, g % 60, g % 60) END, "
                    + "CASE WHEN g % 29 = 0 THEN NULL ELSE g * 1000003::bigint END, "
                    + "CASE WHEN g % 31 = 0 THEN NULL ELSE g / 8.0 END, "
                    + "CASE WHEN g % 37 = 0 THEN NULL ELSE make_time(g % 24, g % 60, g % 60) END, "
                    + "CASE WHEN g % 41 = 0 THEN NULL ELSE g / 4.0 END "
                    + "FROM generate_series(1, " + N + ") g");
        } else {
            exec(con, "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < " + N + ") "
                    + "INSERT INTO jt_big SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE g * 3 END, "
                    + "CASE WHEN g % 11 = 0 THEN NULL ELSE g % 30000 - 15000 END, "
                    + "CASE WHEN g % 13 = 0 THEN NULL ELSE g / 4.0 END, "
                    + "CASE WHEN g % 5 = 0 THEN NULL ELSE 'v' || g END, "
                    + "CASE WHEN g % 17 = 0 THEN NULL ELSE 'c' || (g % 1000) END, "
                    + "CASE WHEN g % 19 = 0 THEN NULL ELSE printf('%04d-%02d-%02d', 2000 + g % 20, 1 + g % 12, 1 + g % 28) END, "
                    + "CASE WHEN g % 23 = 0 THEN NULL ELSE printf('2001-%02d-%02d %02d:%02d:%02d', 1 + g % 12, 1 + g % 28, g % 24, g % 60, g % 60) END, "
                    + "CASE WHEN g % 29 = 0 THEN NULL ELSE g * 1000003 END, "
                    + "CASE WHEN g % 31 = 0 THEN NULL ELSE g / 8.0 END, "
                    + "CASE WHEN g % 37 = 0 THEN NULL ELSE printf('%02d:%02d:%02d', g % 24, g % 60, g % 60) END, "
                    + "CASE WHEN g % 41 = 0 THEN NULL ELSE g / 4.0 END "
                    + "FROM n");
        }
        walk(c(N + " rows, every value as the database holds it", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "SELECT id, i, s, f, v, c, dt, ts, b, r, tm, n FROM jt_big ORDER BY id", ENC);
            CApi._execute(st);
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            int seen = 0, calls = 0;
            for (Dataset d; (d = CApi._fetch(st, per, cols)) != null; calls++) {
                for (int r = 0; r < d.nRows; r++) {
                    int g = ++seen;
                    eq(Integer.toString(g), cell(d, r, 0, ENC), "id");
                    eq(g % 7 == 0 ? "~" : Integer.toString(g * 3), cell(d, r, 1, ENC), "i of " + g);
                    eq(g % 11 == 0 ? "~" : Integer.toString(g % 30000 - 15000), cell(d, r, 2, ENC), "s of " + g);
                    if (g % 13 == 0) check(d.isNull(r, 3), "f NULL of " + g);
                    else eq(g / 4.0, Double.parseDouble(cell(d, r, 3, ENC)), "f of " + g);
                    eq(g % 5 == 0 ? "~" : "v" + g, cell(d, r, 4, ENC), "v of " + g);
                    eq(g % 17 == 0 ? "~" : "c" + (g % 1000), cell(d, r, 5, ENC), "c of " + g);
                    eq(g % 19 == 0 ? "~" : String.format("%04d-%02d-%02d", 2000 + g % 20, 1 + g % 12, 1 + g % 28),
                            cell(d, r, 6, ENC), "dt of " + g);
                    eq(g % 23 == 0 ? "~" : String.format("2001-%02d-%02d %02d:%02d:%02d", 1 + g % 12, 1 + g % 28,
                            g % 24, g % 60, g % 60), cell(d, r, 7, ENC), "ts of " + g);
                    if (g % 29 == 0) check(d.isNull(r, 8), "b NULL of " + g);
                    else eq(g * 1000003L, Long.parseLong(cell(d, r, 8, ENC)), "b of " + g);
                    if (g % 31 == 0) check(d.isNull(r, 9), "r NULL of " + g);
                    else eq((float) (g / 8.0), (float) Double.parseDouble(cell(d, r, 9, ENC)), "r of " + g);
                    eq(g % 37 == 0 ? "~" : String.format("%02d:%02d:%02d", g % 24, g % 60, g % 60), cell(d, r, 10, ENC),
                            "tm of " + g);
                    if (g % 41 == 0) check(d.isNull(r, 11), "n NULL of " + g);
                    else eq(g / 4.0, Double.parseDouble(cell(d, r, 11, ENC)), "n of " + g);
                }
            }
            eq(N, seen, "rows");
            check(calls >= 4, "several fetch calls: " + calls);
            CApi._endcursor(st);
        }));
        exec(con, "DROP TABLE jt_big");
        CApi._endconnect(con);
    }

    static void encoding() throws Exception {
        String text = "Grüße, déjà vu, ñandú, Ærø";
        int con = connect();
        table(con, "jt_enc", "id integer, t varchar(60)");
        walk(
            c("UTF-8 through a parameter and back", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "INSERT INTO jt_enc VALUES (?, ?)", ENC);
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 120)});
                p.setInt(0, 0, 1);
                p.setString(0, 1, text, ENC);
                CApi._parameters(st, p);
                CApi._execute(st);
                CApi._endcursor(st);
                eq(Arrays.asList(text), query(con, "SELECT t FROM jt_enc WHERE id = 1", ENC), "text");
            }),
            c("UTF-8 in the statement text", () -> {
                exec(con, "INSERT INTO jt_enc VALUES (2, '" + text + "')");
                eq(Arrays.asList("2"), query(con, "SELECT id FROM jt_enc WHERE t = '" + text + "' AND id = 2", ENC), "found");
            }),
            c("ISO-8859-1 with a LATIN1 client encoding (PostgreSQL)", () -> {
                if (!pg) return;
                String cs = "DSN=tnvpg;UID=" + user() + ";PWD=" + password()
                        + ";ConnSettings=SET client_encoding TO 'LATIN1'";
                int lat = CApi._connect("jdbc", "", cs, null, null, null, 0, "ISO-8859-1", null);
                eq(Arrays.asList(text), query(lat, "SELECT t FROM jt_enc WHERE id = 1", "ISO-8859-1"), "read as LATIN1");
                int st = CApi._cursor(lat);
                CApi._prepare(st, "INSERT INTO jt_enc VALUES (3, '" + text + "')", "ISO-8859-1");
                CApi._execute(st);
                CApi._endcursor(st);
                CApi._endconnect(lat);
                eq(Arrays.asList(text), query(con, "SELECT t FROM jt_enc WHERE id = 3", ENC), "written as LATIN1");
            }),
            c("an unknown character set leaves Java's own exception", () ->
                    raises(java.io.UnsupportedEncodingException.class, null,
                            () -> CApi._prepare(CApi._cursor(con), "SELECT 1", "NO-SUCH-SET"))));
        CApi._endconnect(con);
    }

    static void scroll() throws Exception {
        int con = connect();
        fill10(con);
        List<Case> cases = new ArrayList<>();
        for (int type : new int[] {KEYSET, STATIC}) {
            int[][] steps = {{1, 1}, {4, 4}, {8, 8}, {2, 2}, {10, 10}, {1, 1}};
            cases.add(c((type == KEYSET ? "keyset" : "static") + " cursor by absolute row, forward and back", () -> {
                int st = CApi._cursor(con);
                CApi._setdrvparameter(st, CURSOR_TYPE, type, ENC);
                CApi._setdrvparameter(st, CONCURRENCY, READ_ONLY, ENC);
                CApi._setdrvparameter(st, ROWSET_SIZE, 3, ENC);
                CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
                CApi._execute(st);
                Coldesc[] cols = CApi._describecolumns(st, ENC);
                for (int[] s : steps) {
                    Xfetchres x = CApi._extendedfetch(st, s[0], cols);
                    List<String> got = xrows(x, ENC);
                    eq(s[1] + "|n" + s[1], got.get(0), "first row at " + s[0]);
                    eq(Math.min(3, 11 - s[0]), x.crow, "rows at " + s[0]);
                    eq(x.crow <= 3 ? 3 : -1, x.pRowSet.rowStatus.length, "statuses");
                }
                code(TnvErr.TNV_ERR_BEYOND_END, () -> CApi._extendedfetch(st, 11, cols));
                CApi._endcursor(st);
            }));
        }
        // fetch type, offset, first id (0: refused with the code)
        int[][] dyn = {{1, 0, 1}, {6, 2, 3}, {3, 0, 8}, {4, 0, 5}, {2, 0, 1}, {4, 0, -TnvErr.TNV_ERR_BEFORE_START}};
        cases.add(c("dynamic cursor by fetch type: next, relative, last, prior, first, prior before the start", () -> {
            int st = CApi._cursor(con);
            CApi._getdrvparameter(con, 0x22010008, ENC);  // the cursor library serves this connection
            option(st, CURSOR_TYPE, DYNAMIC);
            option(st, CONCURRENCY, READ_ONLY);
            option(st, ROWSET_SIZE, 3);
            CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
            CApi._execute(st);
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            for (int[] s : dyn) {
                if (s[2] < 0) {
                    code(-s[2], () -> CApi._extendedfetch2(st, s[1], s[0], cols));
                    continue;
                }
                Xfetchres x = CApi._extendedfetch2(st, s[1], s[0], cols);
                eq(s[2] + "|n" + s[2], xrows(x, ENC).get(0), "fetch type " + s[0] + " offset " + s[1]);
            }
            CApi._endcursor(st);
        }));
        cases.add(c("forward-only extended fetch and the Java form", () -> {
            int st = CApi._cursor(con);
            CApi._setdrvparameter(st, ROWSET_SIZE, 4, ENC);
            CApi._prepare(st, "SELECT id FROM jt_ten ORDER BY id", ENC);
            CApi._execute(st);
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            eq(Arrays.asList("1", "2", "3", "4"), xrows(CApi._extendedfetch(st, 1, cols), ENC), "first rowset");
            eq(Arrays.asList("5", "6", "7", "8"), xrows(CApi._extendedfetch2j(st, 0, 1, cols), ENC), "second rowset");
            CApi._endcursor(st);
        }));
        walk(cases.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    /** SetPos update and delete on a keyset cursor, one row and the whole rowset, seen by a second connection. */
    static void setpos() throws Exception {
        int con = connect(), other = connect();
        Object[][] cases = {
            // name, row, operation, values (null: none), want status, check query, want rows
            {"update row 2", 2, SP_UPDATE, new String[] {"new2"}, new short[] {2},
                "SELECT name FROM jt_ten WHERE id <= 3 ORDER BY id", Arrays.asList("n1", "new2", "n3")},
            {"delete row 3", 3, SP_DELETE, null, new short[] {1},
                "SELECT id FROM jt_ten WHERE id <= 4 ORDER BY id", Arrays.asList("1", "2", "4")},
            {"update the whole rowset", -2, SP_UPDATE, new String[] {"a", "b", "c"}, new short[] {2, 2, 2},
                "SELECT name FROM jt_ten WHERE id <= 3 ORDER BY id", Arrays.asList("a", "b", "c")},
            {"delete the whole rowset", -2, SP_DELETE, null, new short[] {1, 1, 1},
                "SELECT count(*) FROM jt_ten", Arrays.asList("7")},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : cases) {
            list.add(c((String) k[0], () -> {
                fill10(con);
                int st = CApi._cursor(con);
                CApi._setdrvparameter(st, CURSOR_TYPE, KEYSET, ENC);
                CApi._setdrvparameter(st, CONCURRENCY, LOCK, ENC);
                CApi._setdrvparameter(st, ROWSET_SIZE, 3, ENC);
                CApi._prepare(st, "SELECT id, name, v FROM jt_ten ORDER BY id", ENC);
                CApi._execute(st);
                Coldesc[] cols = CApi._describecolumns(st, ENC);
                CApi._extendedfetch(st, 1, cols);
                Dataset values = null;
                short[] which = null;
                String[] names = (String[]) k[3];
                if (names != null) {
                    values = new Dataset(names.length, new Coldesc[] {new Coldesc(17, 21)});
                    for (int r = 0; r < names.length; r++) values.setString(r, 0, names[r], ENC);
                    which = new short[] {2};
                }
                short[] status = CApi._setpos(st, (Integer) k[1], (Integer) k[2], 0, values, which);
                check(Arrays.equals((short[]) k[4], status), "status " + Arrays.toString(status));
                eq(k[6], query(other, (String) k[5], ENC), "seen by the second connection");
                CApi._endcursor(st);
            }));
        }
        list.add(c("a dataset whose column list names no column is refused", () -> {
            fill10(con);
            int st = CApi._cursor(con);
            CApi._setdrvparameter(st, CURSOR_TYPE, KEYSET, ENC);
            CApi._setdrvparameter(st, CONCURRENCY, LOCK, ENC);
            CApi._setdrvparameter(st, ROWSET_SIZE, 3, ENC);
            CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
            CApi._execute(st);
            CApi._extendedfetch(st, 1, CApi._describecolumns(st, ENC));
            Dataset values = new Dataset(1, new Coldesc[] {new Coldesc(17, 21)});
            values.setString(0, 0, "x", ENC);
            code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setpos(st, 1, SP_UPDATE, 0, values, new short[] {9}));
            CApi._endcursor(st);
        }));
        walk(list.toArray(new Case[0]));
        CApi._endconnect(other);
        CApi._endconnect(con);
    }

    /** A 70,000-byte value written from a byte array and from streams, read back in pieces. */
    static void longdata() throws Exception {
        int con = connect();
        final int N = 70000;
        byte[] big = new byte[N];
        for (int i = 0; i < N; i++) big[i] = (byte) ('a' + i % 26);
        String bin = pg ? "bytea" : "blob";
        String txt = pg ? "text" : "text";
        table(con, "jt_long", "id integer, t " + txt + ", b " + bin);
        CApi._setdrvparameter(con, DEFER_LONG, 1, ENC);
        interface Source { Object make(); }
        Object[][] writers = {
            {"byte array", 15, (Source) () -> big},
            {"character stream", 15, (Source) () -> new TNVStreamSaver(1, N, 15, new ByteArrayInputStream(big))},
            {"binary stream into hex text", 15, (Source) () -> new TNVStreamSaver(2, N / 2, 15,
                    new ByteArrayInputStream(Arrays.copyOf(big, N / 2)))},
        };
        List<Case> list = new ArrayList<>();
        int id = 0;
        for (Object[] w : writers) {
            int myId = ++id;
            list.add(c("write from a " + w[0] + ", read back in pieces", () -> {
                int st = CApi._cursor(con);
                CApi._prepare(st, "INSERT INTO jt_long (id, t) VALUES (?, ?)", ENC);
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc((Integer) w[1], N)});
                p.setInt(0, 0, myId);
                Object v = ((Source) w[2]).make();
                if (v instanceof byte[]) p.setBytes(0, 1, (byte[]) v);
                else p.setStream(0, 1, (TNVStreamSaver) v);
                CApi._parameters(st, p);
                CApi._execute(st);
                CApi._prepare(st, "SELECT id, t FROM jt_long WHERE id = " + myId, ENC);
                CApi._execute(st);
                Coldesc[] cols = longify(CApi._describecolumns(st, ENC));
                Dataset d = CApi._fetch(st, 10, cols);
                check(d != null && d.nRows == 1, "one row");
                Object held = d.longdata[1];
                check(held instanceof TNVInputStreamFactory || held instanceof byte[], "long value " + held);
                byte[] got;
                if (held instanceof TNVInputStreamFactory) {
                    eq(1, ((TNVInputStreamFactory) held).column, "factory column");
                    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
                    for (int calls = 0; calls < 1000; calls++) {
                        Getdatares g = CApi._getdata(st, 2, 0, 16384);
                        if (g.RcvBuff == null) break;
                        check(g.RcvBuff.length <= 16384, "piece size");
                        out.write(g.RcvBuff);
                    }
                    got = out.toByteArray();
                } else {
                    got = (byte[]) held;
                }
                byte[] want = v instanceof TNVStreamSaver && ((TNVStreamSaver) v).typeStream == 2
                        ? hex(Arrays.copyOf(big, N / 2)).toUpperCase().getBytes(StandardCharsets.US_ASCII) : big;
                eq(want.length, got.length, "length");
                check(Arrays.equals(want, got), "bytes");
                CApi._endcursor(st);
            }));
        }
        list.add(c("a 70,000-byte value in a static rowset through the Java fetch", () -> {
            // The ODBC back end fetches long columns into counted cells,
            // which the Java fetch never holds back: the value arrives as a
            // long value, cut at the back end's long-value size (the whole
            // value is read in pieces on a forward-only cursor, above), and
            // the Java get-data has nothing to hand out.
            CApi._setdrvparameter(con, DEFER_LONG, 0, ENC);
            int st = CApi._cursor(con);
            CApi._setdrvparameter(st, CURSOR_TYPE, STATIC, ENC);
            CApi._setdrvparameter(st, CONCURRENCY, READ_ONLY, ENC);
            CApi._setdrvparameter(st, ROWSET_SIZE, 2, ENC);
            CApi._prepare(st, "SELECT id, t FROM jt_long WHERE id = 1", ENC);
            CApi._execute(st);
            Coldesc[] cols = longify(CApi._describecolumns(st, ENC));
            Xfetchres x = CApi._extendedfetch2j(st, 1, 2, cols);
            eq(1, x.crow, "rows");
            Object v = x.pRowSet.ds.longdata[1];
            check(v instanceof byte[], "a long value: " + v);
            byte[] got = (byte[]) v;
            check(got.length > 8000 && got.length <= N, "length " + got.length);
            check(Arrays.equals(Arrays.copyOf(big, got.length), got), "bytes");
            code(TnvErr.TNV_ERR_NO_DATA, () -> CApi._getdataj(st, 2, 1, 16384));
            CApi._endcursor(st);
            CApi._setdrvparameter(con, DEFER_LONG, 1, ENC);
        }));
        list.add(c("a binary value from hex text in a stream", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "INSERT INTO jt_long (id, b) VALUES (10, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(16, 16)});
            p.setStream(0, 0, new TNVStreamSaver(1, 6, 16, new ByteArrayInputStream("0A0B0C".getBytes())));
            CApi._parameters(st, p);
            CApi._execute(st);
            CApi._endcursor(st);
            String want = "0a0b0c";
            CApi._setdrvparameter(con, DEFER_LONG, 0, ENC);
            List<String> got = query(con, "SELECT b FROM jt_long WHERE id = 10", ENC);
            eq(Arrays.asList(want), got, "bytes");
        }));
        list.add(c("a stream that ends early", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "INSERT INTO jt_long (id, b) VALUES (11, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(16, 16)});
            p.setStream(0, 0, new TNVStreamSaver(1, 6, 16, new ByteArrayInputStream("0A0B".getBytes())));
            raises(IOException.class, "Bad length of InputStream parameter", () -> CApi._parameters(st, p));
            CApi._endcursor(st);
        }));
        list.add(c("a stream whose read returns more than it was asked for", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "INSERT INTO jt_long (id, b) VALUES (12, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(16, 64)});
            InputStream liar = new InputStream() {
                public int read() { return 'A'; }
                public int read(byte[] b, int off, int len) { return len + 1000; }
            };
            p.setStream(0, 0, new TNVStreamSaver(2, 64, 16, liar));
            raises(IOException.class, "Bad length of InputStream parameter", () -> CApi._parameters(st, p));
            CApi._endcursor(st);
        }));
        list.add(c("a stream longer than its cell", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "INSERT INTO jt_long (id, b) VALUES (13, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(16, 8)});
            p.setStream(0, 0, new TNVStreamSaver(2, 4096, 16, new ByteArrayInputStream(new byte[4096])));
            raises(IOException.class, "Bad length of InputStream parameter", () -> CApi._parameters(st, p));
            CApi._endcursor(st);
        }));
        walk(list.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    static void catalog() throws Exception {
        int con = connect();
        table(con, "jt_cat", "id integer NOT NULL PRIMARY KEY, name varchar(20)");
        exec(con, "CREATE INDEX jt_cat_name ON jt_cat (name)");
        interface Cat { void call(int st) throws Exception; }
        Object[][] cases = {
            {"tables", (Cat) st -> CApi._tables(st, null, null, "jt_cat", null, ENC), "jt_cat"},
            {"columns", (Cat) st -> CApi._columns(st, null, null, "jt_cat", null, ENC), "name"},
            {"primary keys", (Cat) st -> CApi._primarykeys(st, null, null, "jt_cat", ENC), "id"},
            {"statistics", (Cat) st -> CApi._statistics(st, null, null, "jt_cat", 1, 0, ENC), "jt_cat"},
            {"type info", (Cat) st -> CApi._typeinfo(st, 0), "int"},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : cases) {
            list.add(c((String) k[0], () -> {
                int st = CApi._cursor(con);
                ((Cat) k[1]).call(st);
                List<String> got = rows(st, ENC, 500);
                boolean found = false;
                for (String r : got) found |= r.toLowerCase().contains((String) k[2]);
                check(found, k[2] + " in " + got);
                CApi._endcursor(st);
            }));
        }
        Object[][] quiet = {
            {"special columns", (Cat) st -> CApi._specialcolumns(st, null, null, "jt_cat", 1, 0, 1, ENC)},
            {"procedures", (Cat) st -> CApi._procedures(st, null, null, "%", ENC)},
            {"procedure columns", (Cat) st -> CApi._procedurecolumns(st, null, null, "%", "%", ENC)},
            {"table privileges", (Cat) st -> CApi._tableprivileges(st, null, null, "jt_cat", ENC)},
            {"column privileges", (Cat) st -> CApi._columnprivileges(st, null, null, "jt_cat", "%", ENC)},
            {"foreign keys", (Cat) st -> CApi._foreignkeys(st, null, null, "jt_cat", null, null, null, ENC)},
        };
        for (Object[] k : quiet) {
            list.add(c((String) k[0] + " runs or is refused with a code", () -> {
                int st = CApi._cursor(con);
                try {
                    ((Cat) k[1]).call(st);
                    rows(st, ENC, 500);
                } catch (DRVException e) {
                    check(e.code != 0, "code");
                }
                CApi._endcursor(st);
            }));
        }
        walk(list.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    static void transactions() throws Exception {
        int con = connect(), other = connect();
        table(con, "jt_tx", "id integer");
        walk(
            c("rollback with autocommit off", () -> {
                CApi._setdrvparameter(con, AUTOCOMMIT, 0, ENC);
                exec(con, "INSERT INTO jt_tx VALUES (1)");
                CApi._rollback(con);
                eq(Arrays.asList("0"), query(con, "SELECT count(*) FROM jt_tx", ENC), "rolled back");
            }),
            c("commit is seen by a second connection", () -> {
                exec(con, "INSERT INTO jt_tx VALUES (2)");
                CApi._commit(con);
                eq(Arrays.asList("2"), query(other, "SELECT id FROM jt_tx", ENC), "committed");
                CApi._setdrvparameter(con, AUTOCOMMIT, 1, ENC);
            }),
            c("autocommit on: every statement is its own transaction", () -> {
                exec(con, "INSERT INTO jt_tx VALUES (3)");
                CApi._rollback(con);
                eq(Arrays.asList("2", "3"), query(other, "SELECT id FROM jt_tx ORDER BY id", ENC), "kept");
            }),
            c("savepoints answer not capable", () ->
                    code(TnvErr.TNV_ERR_NOT_CAPABLE, () -> CApi._savepointj(con, 1, "sp", ENC))));
        CApi._endconnect(other);
        CApi._endconnect(con);
    }

    /** Two Java threads on two connections at once. */
    static void threads() throws Exception {
        int setup = connect();
        table(setup, "jt_thr", "id integer, who varchar(10)");
        CApi._endconnect(setup);
        walk(c("two threads, two connections, 200 statements each", () -> {
            AtomicReference<Throwable> err = new AtomicReference<>();
            CountDownLatch start = new CountDownLatch(1);
            Thread[] t = new Thread[2];
            for (int k = 0; k < 2; k++) {
                String who = "t" + k;
                t[k] = new Thread(() -> {
                    try {
                        int con = connect();
                        start.await();
                        for (int i = 0; i < 200; i++) {
                            exec(con, "INSERT INTO jt_thr VALUES (" + i + ", '" + who + "')");
                            query(con, "SELECT count(*) FROM jt_thr WHERE who = '" + who + "'", ENC);
                        }
                        CApi._endconnect(con);
                    } catch (Throwable e) {
                        err.compareAndSet(null, e);
                    }
                });
                t[k].start();
            }
            start.countDown();
            for (Thread x : t) x.join();
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
            int con = connect();
            eq(Arrays.asList("t0|200", "t1|200"),
                    query(con, "SELECT who, count(*) FROM jt_thr GROUP BY who ORDER BY who", ENC), "rows");
            CApi._endconnect(con);
        }));
    }

    /** A Dataset whose methods and fields say what a hostile caller likes. */
    static class Hostile extends Dataset {
        int cType = -100, sendW = -100, xdrW = -100, offset = -100, nSend = -100;
        Hostile(Coldesc... cols) { super(1, cols); }
        public int get_nSendCols() { return nSend != -100 ? nSend : super.get_nSendCols(); }
        public int get_Col_cType(int c) { return cType != -100 ? cType : super.get_Col_cType(c); }
        public int get_Col_send_width(int c) { return sendW != -100 ? sendW : super.get_Col_send_width(c); }
        public int get_Col_xdr_width(int c) { return xdrW != -100 ? xdrW : super.get_Col_xdr_width(c); }
        public int get_Col_offset(int c) { return offset != -100 ? offset : super.get_Col_offset(c); }
    }

    static Hostile hostile(java.util.function.Consumer<Hostile> edit) {
        Hostile h = new Hostile(new Coldesc(5, 4), new Coldesc(17, 20));
        h.setInt(0, 0, 1);
        try { h.setString(0, 1, "x", ENC); } catch (Exception e) { throw new RuntimeException(e); }
        edit.accept(h);
        return h;
    }

    static Hostile chr(java.util.function.Consumer<Hostile> edit) {
        Hostile h = new Hostile(new Coldesc(1, 10));
        h.setBytes(0, 0, "abc".getBytes());
        edit.accept(h);
        return h;
    }

    static void hostile() throws Exception {
        int con = connect();
        table(con, "jt_h", "id integer, name varchar(20)");
        int st = CApi._cursor(con);
        CApi._prepare(st, "INSERT INTO jt_h VALUES (?, ?)", ENC);
        Object[][] datasets = {
            {"an offset past the array", hostile(h -> h.offset = 1000)},
            {"an offset just inside the array but a cell past it", hostile(h -> h.offset = h.data.length - 2)},
            {"a negative offset", hostile(h -> h.offset = -5)},
            {"a row width that overflows", hostile(h -> { h.nRows = 3; h.row_width = Integer.MAX_VALUE; })},
            {"a negative row count", hostile(h -> h.nRows = -1)},
            {"a row count beyond the array", hostile(h -> h.nRows = 60000)},
            {"a row count above 65535", hostile(h -> h.nRows = 70000)},
            {"a negative column count", hostile(h -> h.nCols = -1)},
            {"more send columns than columns", hostile(h -> h.nSend = 3)},
            {"more true sendCols entries than columns", hostile(h -> h.sendCols = new boolean[] {true, true, true})},
            {"a long C type", hostile(h -> h.cType = 15)},
            {"C type 0", hostile(h -> h.cType = 0)},
            {"a C type above 27", hostile(h -> h.cType = 28)},
            {"a send width of -1", hostile(h -> h.sendW = -1)},
            {"a huge send width", hostile(h -> h.sendW = Integer.MAX_VALUE)},
            {"an xdr width past the array", chr(h -> h.xdrW = 100000)},
            {"an xdr width past the cell's room", chr(h -> h.xdrW = 10)},
            {"a counted length past the array", hostile(h -> Dataset.put32(h.data, h.cols[1].offset + 1, 0x7FFFFFF0))},
            {"a counted length past the cell's room", hostile(h -> Dataset.put32(h.data, h.cols[1].offset + 1, 40))},
            {"a null data array", hostile(h -> h.data = null)},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : datasets) {
            Dataset d = (Dataset) k[1];
            list.add(c("_parameters refuses " + k[0], () -> code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, d))));
        }
        list.add(c("a fetch type above 27", () -> {
            Hostile h = hostile(x -> {});
            h.cols[0].fetchType = 40;
            raises(IOException.class, "Unknown type", () -> CApi._parameters(st, h));
        }));
        list.add(c("a long value that is neither bytes nor a stream", () -> {
            Dataset d = new Dataset(1, new Coldesc[] {new Coldesc(15, 100)});
            d.setBytes(0, 0, new byte[1]);
            d.longdata[0] = "a string";
            code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, d));
        }));
        list.add(c("a long value longer than its declared length", () -> {
            Dataset d = new Dataset(1, new Coldesc[] {new Coldesc(15, 10)});
            d.setBytes(0, 0, new byte[11]);
            code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, d));
        }));
        list.add(c("a long array shorter than its rows", () -> {
            Dataset d = new Dataset(2, new Coldesc[] {new Coldesc(15, 10)});
            d.longdata = new Object[1];
            code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, d));
        }));
        list.add(c("sendCols marking columns 0 and 2 of three sends two", () -> {
            Dataset d = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(5, 4), new Coldesc(17, 20)});
            d.sendCols = new boolean[] {true, false, true};
            d.setInt(0, 0, 42);
            d.setInt(0, 1, 99);
            d.setString(0, 2, "sent", ENC);
            CApi._parameters(st, d);
            CApi._execute(st);
            eq(Arrays.asList("42|sent"), query(con, "SELECT id, name FROM jt_h WHERE id = 42", ENC), "row");
        }));
        // Hostile layouts given to _fetch: the Dataset constructor lays out
        // the offsets, then the hook spoils them before the native side reads
        // them back.
        Object[][] fetches = {
            {"an offset past the row", (java.util.function.Consumer<Dataset>) d -> d.cols[1].offset = 100000},
            {"a negative offset", (java.util.function.Consumer<Dataset>) d -> d.cols[0].offset = -8},
            {"a row width too small for its cells", (java.util.function.Consumer<Dataset>) d -> d.row_width = 2},
            {"a data array shorter than its rows", (java.util.function.Consumer<Dataset>) d -> d.data = new byte[3]},
            {"a long array shorter than its rows", (java.util.function.Consumer<Dataset>) d -> d.longdata = new Object[0]},
            {"a fetch type that is not the column's", null},
            {"fewer descriptions than columns", null},
        };
        for (Object[] k : fetches) {
            list.add(c("_fetch refuses " + k[0], () -> {
                int q = CApi._cursor(con);
                CApi._prepare(q, "SELECT id, name, id FROM jt_h", ENC);
                CApi._execute(q);
                Coldesc[] cols = CApi._describecolumns(q, ENC);
                @SuppressWarnings("unchecked")
                java.util.function.Consumer<Dataset> hook = (java.util.function.Consumer<Dataset>) k[1];
                String name = (String) k[0];
                if (name.startsWith("a long array")) {
                    cols[1].fetchType = 15;  // the varchar as a long value
                }
                if (name.startsWith("a fetch type")) cols[0].fetchType = 17;
                Coldesc[] given = name.startsWith("fewer") ? new Coldesc[] {cols[0]} : cols;
                Dataset.afterLayout = hook;
                try {
                    raises(Exception.class, null, () -> CApi._fetch(q, 10, given));
                } finally {
                    Dataset.afterLayout = null;
                }
                CApi._endcursor(q);
            }));
        }
        walk(list.toArray(new Case[0]));
        CApi._endcursor(st);
        CApi._endconnect(con);
    }

    /** A procedure with output parameters (PostgreSQL). */
    static void procedure() throws Exception {
        if (!pg) {
            walk(c("procedures with output parameters are a PostgreSQL case", () -> {}));
            return;
        }
        int con = connect();
        exec(con, "CREATE OR REPLACE FUNCTION jt_proc(IN a integer, INOUT b integer, OUT c varchar) AS $$ "
                + "BEGIN b := a + b; c := 'sum ' || b; END $$ LANGUAGE plpgsql");
        walk(c("output parameters: ExecuteJ, results until 80, FetchProcJ", () -> {
            int st = CApi._preparej(con, "{call jt_proc(?, ?, ?)}", READ_ONLY, 0, ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(5, 4)});
            p.setInt(0, 0, 2);
            p.setInt(0, 1, 3);
            Bindesc[] b = {new Bindesc(4, 5, 10, 0, 1), new Bindesc(4, 5, 10, 0, 2), new Bindesc(12, 17, 30, 0, 4)};
            Executejres r = CApi._executej(st, null, p, b, 1, ENC);
            check(r.sts == 0 || r.sts == TnvErr.TNV_ERR_OUTPUT_PARAMS, "status " + r.sts);
            code(TnvErr.TNV_ERR_OUTPUT_PARAMS, () -> {
                for (int i = 0; i < 10; i++) CApi._moreresults(st);
            });
            Dataset out = CApi._fetchprocj(st, ENC);
            check(out != null && out.nRows == 1, "one row of values");
            eq(2, (int) out.nCols, "output values");
            eq("5|sum 5", cell(out, 0, 0, ENC) + "|" + cell(out, 0, 1, ENC), "values");
            CApi._endcursor(st);
        }));
        CApi._endconnect(con);
    }

    /**
     * The transaction gate, with the test build of the library whose back end
     * says it is not thread-safe: a connection with an open transaction holds
     * the gate, a second connection's statement waits for it, and another
     * thread than the one that began the transaction releases it.
     */
    static void gate() throws Exception {
        int a = connect(), b = connect();
        table(a, "jt_gate", "id integer");
        walk(c("a second connection waits for the first one's transaction", () -> {
            CApi._setdrvparameter(a, AUTOCOMMIT, 0, ENC);
            exec(a, "INSERT INTO jt_gate VALUES (1)");  // takes the gate on this thread
            AtomicBoolean committed = new AtomicBoolean(false);
            AtomicBoolean sawCommit = new AtomicBoolean(false);
            AtomicReference<Throwable> err = new AtomicReference<>();
            Thread waiter = new Thread(() -> {
                try {
                    int st = CApi._cursor(b);
                    CApi._prepare(st, "SELECT count(*) FROM jt_gate", ENC);
                    CApi._execute(st);  // a gate method: waits for a's commit
                    sawCommit.set(committed.get());
                    CApi._endcursor(st);
                } catch (Throwable e) {
                    err.set(e);
                }
            });
            waiter.start();
            // Give a broken gate every chance to let the waiter through first.
            Thread.sleep(300);
            Thread closer = new Thread(() -> {
                try {
                    committed.set(true);
                    CApi._commit(a);  // another thread ends the transaction
                } catch (Throwable e) {
                    err.set(e);
                }
            });
            closer.start();
            closer.join();
            waiter.join();
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
            check(sawCommit.get(), "the second connection ran before the first one's commit");
            CApi._setdrvparameter(a, AUTOCOMMIT, 1, ENC);
            exec(b, "INSERT INTO jt_gate VALUES (2)");
            eq(Arrays.asList("2"), query(a, "SELECT count(*) FROM jt_gate", ENC), "both rows");
        }));
        CApi._endconnect(b);
        CApi._endconnect(a);
    }

    public static void main(String[] args) throws Exception {
        String group = args[0];
        source = args.length > 1 ? args[1] : "sqlite";
        pg = source.equals("pg");
        switch (group) {
            case "handles": handles(); break;
            case "connect": connects(); break;
            case "drvparams": drvparams(); break;
            case "statements": statements(); break;
            case "bigfetch": bigfetch(); break;
            case "encoding": encoding(); break;
            case "scroll": scroll(); break;
            case "setpos": setpos(); break;
            case "longdata": longdata(); break;
            case "catalog": catalog(); break;
            case "transactions": transactions(); break;
            case "threads": threads(); break;
            case "hostile": hostile(); break;
            case "procedure": procedure(); break;
            case "gate": gate(); break;
            default: throw new IllegalArgumentException(group);
        }
        System.out.println(failures == 0 ? "all cases passed" : failures + " cases failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
