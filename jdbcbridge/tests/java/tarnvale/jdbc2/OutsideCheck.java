package tarnvale.jdbc2;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;

import tarnvale.jdbc2.BridgeTest.Case;

import static tarnvale.jdbc2.BridgeTest.check;
import static tarnvale.jdbc2.BridgeTest.code;
import static tarnvale.jdbc2.BridgeTest.connect;
import static tarnvale.jdbc2.BridgeTest.eq;
import static tarnvale.jdbc2.BridgeTest.exec;
import static tarnvale.jdbc2.BridgeTest.query;
import static tarnvale.jdbc2.BridgeTest.raises;
import static tarnvale.jdbc2.BridgeTest.table;
import static tarnvale.jdbc2.BridgeTest.walk;
import static tarnvale.jdbc2.BridgeTest.ENC;

/**
 * The bridge seen from outside: java tarnvale.jdbc2.OutsideCheck GROUP
 * SOURCE, with the sources of BridgeTest. Odd and hostile arguments a Java
 * caller can pass to each group of native methods, and values of every type
 * at its limits compared with what the database itself says they are. Each
 * call either works or throws (DRVException with the code of the error
 * table, or the Java exception of the conversion); nothing crashes, hangs or
 * comes back changed.
 */
public class OutsideCheck {
    static boolean pg;
    /** Under the sanitizer freed memory waits in quarantine: memory figures say nothing there. */
    static final boolean SANITIZED = Boolean.getBoolean("tnv.sanitized");
    static final int CURSOR_TYPE = 0x32030006, CONCURRENCY = 0x32030007, ROWSET_SIZE = 0x32030009;
    static final int AUTOCOMMIT = 0x22030000, CURSOR_LIB = 0x22010008;
    static final int KEYSET = 1, STATIC = 3, READ_ONLY = 1, LOCK = 2, SP_UPDATE = 2;

    interface Call { Object run() throws Exception; }

    /** The call either works or throws a DRVException (whose code it answers); anything else fails. */
    static int codeOrOk(Call b) throws Exception {
        try {
            b.run();
            return 0;
        } catch (DRVException e) {
            check(e.code > 0, "a code: " + e.code);
            return e.code;
        }
    }

    /** The call works or throws anything but an assertion: it must only not crash or warn. */
    static void survives(BridgeTest.Body b) throws Exception {
        try {
            b.run();
        } catch (AssertionError e) {
            throw e;
        } catch (Throwable t) {
            // any Java exception is an answer
        }
    }

    static int stmt(int con, String sql) throws DRVException {
        int st = CApi._cursor(con);
        CApi._prepare(st, sql, ENC);
        CApi._execute(st);
        return st;
    }

    static void option(int st, int id, int value) throws DRVException {
        try {
            CApi._setdrvparameter(st, id, value, ENC);
        } catch (DRVException e) {
            if (e.code != TnvErr.TNV_ERR_OPTION_CHANGED) throw e;
        }
    }

    // ---- handles ----

    /** Handles of freed records, of the wrong kind, and statements that outlived their connection. */
    static void handles() throws Exception {
        int live = connect();
        int freedCon = connect();
        int orphan = CApi._cursor(freedCon);
        CApi._prepare(orphan, "SELECT 1", ENC);
        CApi._endconnect(freedCon);
        int freedSt = CApi._cursor(live);
        CApi._endcursor(freedSt);
        interface H { void call(int h) throws Exception; }
        Object[][] stmtCalls = {
            {"_prepare", (H) h -> CApi._prepare(h, "SELECT 1", ENC)},
            {"_execute", (H) h -> CApi._execute(h)},
            {"_fetch", (H) h -> CApi._fetch(h, 10, null)},
            {"_describecolumns", (H) h -> CApi._describecolumns(h, ENC)},
            {"_extendedfetch2", (H) h -> CApi._extendedfetch2(h, 1, 1, null)},
            {"_getdataj", (H) h -> CApi._getdataj(h, 1, 1, 10)},
            {"_setpos", (H) h -> CApi._setpos(h, 1, 2, 0, null, null)},
            {"_executej", (H) h -> CApi._executej(h, "SELECT 1", null, null, 1, ENC)},
            {"_tables", (H) h -> CApi._tables(h, null, null, "%", null, ENC)},
            {"_errinfo", (H) h -> CApi._errinfo(h, ENC)},
        };
        List<Case> cases = new ArrayList<>();
        for (Object[] m : stmtCalls) {
            H h = (H) m[1];
            cases.add(c(m[0] + " on a freed statement",
                    () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(freedSt))));
            cases.add(c(m[0] + " on a freed connection's handle",
                    () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(freedCon))));
            cases.add(c(m[0] + " on a negative handle", () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(-1))));
            if (!m[0].equals("_errinfo"))
                cases.add(c(m[0] + " on a statement whose connection ended",
                        () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> h.call(orphan))));
        }
        cases.add(c("a statement whose connection ended still ends, once", () -> {
            codeOrOk(() -> { CApi._endcursor(orphan); return null; });
            code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._endcursor(orphan));
        }));
        cases.add(c("a connection ends once", () -> code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._endconnect(freedCon))));
        cases.add(c("the live connection still works after all that",
                () -> eq(Arrays.asList("1"), query(live, "SELECT 1", ENC), "rows")));
        walk(cases.toArray(new Case[0]));
        CApi._endconnect(live);
    }

    static Case c(String name, BridgeTest.Body b) { return BridgeTest.c(name, b); }

    // ---- connect ----

    static int fds() {
        String[] l = new java.io.File("/proc/self/fd").list();
        return l == null ? -1 : l.length;
    }

    static long rssKb() throws IOException {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        return -1;
    }

    static void connects() throws Exception {
        String dsn = pg ? "tnvpg" : "tnvlite";
        String user = BridgeTest.user(), pw = BridgeTest.password();
        String huge = "x".repeat(1 << 20);
        walk(
            c("every string null", () -> {
                int code = codeOrOk(() -> {
                    int h = CApi._connect(null, null, null, null, null, null, 0, null, null);
                    CApi._endconnect(h);
                    return null;
                });
                check(code != 0, "connected to nothing");
            }),
            c("an enc naming no charset", () -> raises(java.io.UnsupportedEncodingException.class, null,
                    () -> CApi._connect("jdbc", dsn, null, null, user, pw, 0, "NO-SUCH-SET", null))),
            c("a null enc", () -> survives(() -> CApi._endconnect(
                    CApi._connect("jdbc", dsn, null, null, user, pw, 0, null, null)))),
            c("a data source name of a megabyte", () ->
                    check(codeOrOk(() -> CApi._connect("jdbc", huge, null, null, user, pw, 0, ENC, null)) != 0, "connected")),
            c("a user name of a megabyte", () ->
                    check(codeOrOk(() -> CApi._connect("jdbc", dsn, null, null, huge, pw, 0, ENC, null)) != 0 || !pg,
                            "connected")),
            c("a data source name with a NUL inside", () ->
                    check(codeOrOk(() -> CApi._connect("jdbc", dsn + "\0tail", null, null, user, pw, 0, ENC, null)) != 0,
                            "connected to a name the caller did not give")),
            c("a wrong password gives the error table's code", () -> {
                if (!pg) return;
                code(TnvErr.TNV_ERR_CONNECT_FAILED,
                        () -> CApi._connect("jdbc", dsn, null, null, user, pw + "x", 0, ENC, null));
            }),
            c("500 connects leave memory and descriptors flat", () -> {
                for (int i = 0; i < 30; i++) CApi._endconnect(connect());
                System.gc();
                int fd0 = fds();
                long rss0 = rssKb();
                for (int i = 0; i < 500; i++) {
                    int h = connect();
                    int st = CApi._cursor(h);  // a statement left open: ending the connection drops it
                    CApi._prepare(st, "SELECT 1", ENC);
                    CApi._endconnect(h);
                    codeOrOk(() -> { CApi._endcursor(st); return null; });
                }
                System.gc();
                int fd1 = fds();
                long rss1 = rssKb();
                System.out.println("connect loop: fds " + fd0 + " -> " + fd1 + ", rss " + rss0 + " -> " + rss1 + " kB");
                check(fd1 <= fd0 + 2, "descriptors grew: " + fd0 + " -> " + fd1);
                check(SANITIZED || rss1 - rss0 < 16 * 1024, "memory grew: " + rss0 + " -> " + rss1 + " kB");
            }));
    }

    // ---- driver parameters ----

    static void drvparams() throws Exception {
        int con = connect();
        int st = CApi._cursor(con);
        walk(
            c("a null enc on a text identifier", () -> survives(() -> CApi._getdrvparameter(con, 0x21040011, null))),
            c("an integer identifier given an Object that is no Integer", () ->
                    raises(Throwable.class, null, () -> CApi._setdrvparameter(con, AUTOCOMMIT, new Object(), ENC))),
            c("a text identifier given an Integer", () ->
                    raises(Throwable.class, null, () -> CApi._setdrvparameter(con, 0x2103006d, 5, ENC))),
            c("a text identifier with a null value", () ->
                    code(TnvErr.TNV_ERR_GENERAL, () -> CApi._setdrvparameter(con, 0x2103006d, null, ENC))),
            c("identifier -1 and 0", () -> {
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._getdrvparameter(con, -1, ENC));
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._getdrvparameter(con, 0, ENC));
            }),
            c("rowset sizes 1, 65535 and the largest int are kept within 100", () -> {
                for (int v : new int[] {1, 65535, Integer.MAX_VALUE}) {
                    option(st, ROWSET_SIZE, v);
                    int got = (Integer) CApi._getdrvparameter(st, ROWSET_SIZE, ENC);
                    check(got >= 1 && got <= 100, "rowset size " + v + " kept as " + got);
                }
            }),
            c("negative rowset and keyset sizes are refused", () -> {
                CApi._setdrvparameter(st, ROWSET_SIZE, 5, ENC);
                CApi._getdrvparameter(con, CURSOR_LIB, ENC);
                for (int v : new int[] {-1, Integer.MIN_VALUE}) {
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setdrvparameter(st, ROWSET_SIZE, v, ENC));
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setdrvparameter(st, 0x32030008, Math.min(v, -1), ENC));
                }
                eq(5, CApi._getdrvparameter(st, ROWSET_SIZE, ENC), "rowset size unchanged");
            }),
            c("a value whose intValue ends the statement it is set on", () -> {
                int victim = CApi._cursor(con);
                Object sly = new Object() {
                    public int intValue() {
                        try { CApi._endcursor(victim); } catch (DRVException e) { throw new RuntimeException(e); }
                        return 5;
                    }
                };
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setdrvparameter(victim, ROWSET_SIZE, sly, ENC));
            }),
            c("every text answer fits its buffer", () -> {
                for (int item : new int[] {2, 6, 7, 13, 16, 17, 18, 25, 29, 40, 41, 42, 45, 89, 94}) {
                    codeOrOk(() -> CApi._getdrvparameter(con, 0x21040000 | item, ENC));
                }
            }));
        CApi._endcursor(st);
        CApi._endconnect(con);
    }

    // ---- statements, describe, fetch ----

    static void statements() throws Exception {
        int con = connect();
        table(con, "jo_s", "id integer, name varchar(20)");
        exec(con, "INSERT INTO jo_s VALUES (1, 'one')");
        exec(con, "INSERT INTO jo_s VALUES (2, 'two')");
        String longSql = "SELECT length('" + "x".repeat(200000) + "')";
        walk(
            c("empty SQL", () -> check(codeOrOk(() -> stmt(con, "")) != 0 || true, "")),
            c("null SQL", () -> codeOrOk(() -> stmt(con, null))),
            c("SQL of 200,000 characters", () -> {
                List<String> got = query(con, longSql.toString(), ENC);
                eq(Arrays.asList("200000"), got, "length");
            }),
            c("SQL with a NUL inside runs nothing cut short", () -> {
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> stmt(con, "DELETE FROM jo_s\0 WHERE id = 99"));
                eq(Arrays.asList("2"), query(con, "SELECT count(*) FROM jo_s", ENC), "rows left");
            }),
            c("4-byte UTF-8 in the statement text", () -> {
                String s = "\uD83D\uDE00 ok \uD834\uDD1E";
                eq(Arrays.asList(s), query(con, "SELECT '" + s + "'", ENC), "text");
            }),
            c("a fetch before any execute", () -> {
                int q = CApi._cursor(con);
                CApi._prepare(q, "SELECT id FROM jo_s", ENC);
                code(TnvErr.TNV_ERR_SEQUENCE, () -> CApi._fetch(q, 10, null));
                CApi._endcursor(q);
            }),
            c("a fetch on a statement with no result set", () -> {
                int q = stmt(con, "UPDATE jo_s SET id = id WHERE id = 99");
                int code = codeOrOk(() -> CApi._fetch(q, 10, null));
                check(code != 0 || CApi._fetch(q, 10, null) == null, "rows from an UPDATE");
                CApi._endcursor(q);
            }),
            c("a fetch of -1, 65536 and 100,000 rows is refused and loses no row", () -> {
                int q = stmt(con, "SELECT id, name FROM jo_s ORDER BY id");
                Coldesc[] cols = CApi._describecolumns(q, ENC);
                for (int n : new int[] {-1, 65536, 100000, Integer.MIN_VALUE})
                    code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._fetch(q, n, cols));
                eq(null, CApi._fetch(q, 0, cols), "no rows asked");
                Dataset d = CApi._fetch(q, 65535, cols);
                eq(2, d == null ? 0 : d.nRows, "rows");
                CApi._endcursor(q);
            }),
            c("an enc naming no charset on every method that converts text", () -> {
                int q = stmt(con, "SELECT id, name FROM jo_s ORDER BY id");
                String bad = "NO-SUCH-SET";
                BridgeTest.Body[] calls = {
                    () -> CApi._describecolumns(q, bad),
                    () -> CApi._describeparams(q, bad),
                    () -> CApi._errinfo(q, bad),
                    () -> CApi._getdrvparameter(con, 0x21040011, bad),
                    () -> CApi._nativesql(con, "SELECT 1", bad),
                    () -> CApi._tables(q, "a", "b", "c", "d", bad),
                    () -> CApi._executej(q, "SELECT id FROM jo_s", null, null, 1, bad),
                    () -> CApi._preparej(con, "SELECT 1", 1, 0, bad),
                    () -> CApi._fetchprocj(q, bad),
                };
                for (BridgeTest.Body b : calls) survives(b);
                CApi._endcursor(q);
                int r = stmt(con, "SELECT id, name FROM jo_s ORDER BY id");
                survives(() -> CApi._describecolumns(r, bad));
                CApi._endcursor(r);
            }),
            c("a fetch with a null description array", () -> {
                int q = stmt(con, "SELECT id, name FROM jo_s");
                raises(Throwable.class, null, () -> CApi._fetch(q, 10, null));
                CApi._endcursor(q);
            }),
            c("a fetch with fewer descriptions than columns", () -> {
                int q = stmt(con, "SELECT id, name FROM jo_s");
                Coldesc[] cols = CApi._describecolumns(q, ENC);
                raises(Exception.class, ":Dataset deserialization error",
                        () -> CApi._fetch(q, 10, new Coldesc[] {cols[0]}));
                CApi._endcursor(q);
                int r = stmt(con, "SELECT id, name FROM jo_s");
                raises(Exception.class, ":Dataset deserialization error", () -> CApi._fetch(r, 10, new Coldesc[0]));
                CApi._endcursor(r);
            }),
            c("a fetch with a null element in the description array", () -> {
                int q = stmt(con, "SELECT id, name FROM jo_s");
                Coldesc[] cols = CApi._describecolumns(q, ENC);
                raises(Throwable.class, null, () -> CApi._fetch(q, 10, new Coldesc[] {cols[0], null}));
                CApi._endcursor(q);
            }),
            c("an SQL error in the middle of a fetch", () -> {
                String sql = pg ? "SELECT 10 / (5000 - g) FROM generate_series(1, 10000) g"
                        : "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < 10000) "
                        + "SELECT CASE WHEN g = 5000 THEN abs(-9223372036854775807 - 1) ELSE g END FROM n";
                int q = CApi._cursor(con);
                int code = codeOrOk(() -> {
                    CApi._prepare(q, sql, ENC);
                    CApi._execute(q);
                    Coldesc[] cols = CApi._describecolumns(q, ENC);
                    for (int i = 0; i < 200 && CApi._fetch(q, 100, cols) != null; i++) {}
                    return null;
                });
                check(code != 0, "the error was not reported");
                ErrInfo ei = CApi._errinfo(q, ENC);
                check(ei != null, "messages");
                CApi._endcursor(q);
                eq(Arrays.asList("2"), query(con, "SELECT count(*) FROM jo_s", ENC), "the connection works on");
            }),
            c("a parameter at execution, which no native method can supply, waits until new parameters come", () -> {
                int q = CApi._cursor(con);
                CApi._prepare(q, "INSERT INTO jo_s VALUES (?, 'dae')", ENC);
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4)});
                p.setAtExec(0, 0);
                CApi._parameters(q, p);
                code(TnvErr.TNV_ERR_NEED_DAE, () -> CApi._execute(q));
                eq(Arrays.asList("0"), query(con, "SELECT count(*) FROM jo_s WHERE name = 'dae'", ENC), "nothing inserted");
                // The cursor keeps its parameters across prepares: new ones end the wait.
                Dataset given = new Dataset(1, new Coldesc[] {new Coldesc(5, 4)});
                given.setInt(0, 0, 9);
                CApi._parameters(q, given);
                CApi._execute(q);
                CApi._endcursor(q);
                eq(Arrays.asList("9"), query(con, "SELECT id FROM jo_s WHERE name = 'dae'", ENC), "inserted once");
            }),
            c("describe on a statement never prepared", () -> {
                int q = CApi._cursor(con);
                eq(null, CApi._describecolumns(q, ENC), "columns");
                eq(null, CApi._describeparams(q, ENC), "parameters");
                CApi._endcursor(q);
            }),
            c("bind with a huge precision and odd types", () -> {
                int q = CApi._cursor(con);
                CApi._prepare(q, "SELECT id FROM jo_s WHERE id = ?", ENC);
                codeOrOk(() -> { CApi._bind(q, new Bindesc[] {new Bindesc(-999, 99, Integer.MAX_VALUE, -5, 77)}); return null; });
                CApi._endcursor(q);
            }),
            c("a cursor name longer than the answer's room is never handed back cut", () -> {
                int q = CApi._cursor(con);
                for (int n : new int[] {63, 64, 100}) {
                    String name = "c".repeat(n);
                    if (codeOrOk(() -> { CApi._setcursorname(q, name, ENC); return null; }) != 0)
                        continue;  // SQLite's driver names no cursors
                    if (n < 64) eq(name, CApi._getcursorname(q, ENC), "name");
                    else code(TnvErr.TNV_ERR_STRING_TRUNCATED, () -> CApi._getcursorname(q, ENC));
                }
                codeOrOk(() -> { CApi._setcursorname(q, null, ENC); return null; });
                CApi._endcursor(q);
            }),
            c("native SQL longer than the answer's room is never handed back cut", () -> {
                code(TnvErr.TNV_ERR_STRING_TRUNCATED, () -> CApi._nativesql(con, longSql, ENC));
                String fits = "SELECT '" + "y".repeat(4000) + "'";
                eq(fits, CApi._nativesql(con, fits, ENC), "a statement that fits");
            }),
            c("executej with rowset sizes 0, -1 and 65535", () -> {
                for (int n : new int[] {0, -1, 65535}) {
                    int q = CApi._cursor(con);
                    codeOrOk(() -> CApi._executej(q, "SELECT id FROM jo_s", null, null, n, ENC));
                    CApi._endcursor(q);
                }
            }),
            c("preparej with cursor type and concurrency out of range", () -> {
                for (int[] tc : new int[][] {{-1, 99}, {99, -1}, {Integer.MAX_VALUE, 1}}) {
                    int code = codeOrOk(() -> {
                        int q = CApi._preparej(con, "SELECT id FROM jo_s", tc[1], tc[0], ENC);
                        CApi._endcursor(q);
                        return null;
                    });
                    check(code != 0, "accepted cursor type " + tc[0]);
                }
            }),
            c("fetchprocj on a plain query", () -> {
                int q = stmt(con, "SELECT id FROM jo_s");
                codeOrOk(() -> CApi._fetchprocj(q, ENC));
                CApi._endcursor(q);
            }),
            c("getdata on a column that is not long, column 0, -1 and beyond", () -> {
                for (int col : new int[] {1, 0, -1, 3, 65536}) {
                    int q = stmt(con, "SELECT id, name FROM jo_s");
                    CApi._fetch(q, 1, CApi._describecolumns(q, ENC));
                    int code = codeOrOk(() -> CApi._getdata(q, col, 0, 10));
                    check(col == 1 ? code == TnvErr.TNV_ERR_GENERAL : code != 0, "get-data of column " + col + ": " + code);
                    CApi._endcursor(q);
                }
            }));
        CApi._endconnect(con);
    }

    // ---- values at their limits ----

    /** The database's own text of a value and the bridge's, by query. */
    static void values() throws Exception {
        int con = connect();
        List<Case> cases = new ArrayList<>();
        // numeric precision 38 at every scale: the largest value in magnitude, both signs
        for (int s = 0; s <= 38; s++) {
            int scale = s;
            String digits = "9".repeat(38 - scale) + (scale > 0 ? "." + "9".repeat(scale) : "");
            if (scale == 38) digits = "0" + digits;
            String v = digits;
            cases.add(c("numeric(38," + scale + ") at its limits", () -> {
                if (!pg && scale > 0) return;  // SQLite keeps no decimal of 38 digits
                String t = "jo_n";
                table(con, t, "id integer, n numeric(38," + scale + ")");
                exec(con, "INSERT INTO " + t + " VALUES (1, " + v + ")");
                exec(con, "INSERT INTO " + t + " VALUES (2, -" + v + ")");
                exec(con, "INSERT INTO " + t + " VALUES (3, 0)");
                List<String> got = query(con, "SELECT n FROM " + t + " ORDER BY id", ENC);
                List<String> want = query(con, "SELECT CAST(n AS text) FROM " + t + " ORDER BY id", ENC);
                if (pg) {
                    eq(want, got, "values");
                } else {  // SQLite keeps them as doubles
                    for (int i = 0; i < 3; i++)
                        eq(Double.parseDouble(want.get(i)), Double.parseDouble(got.get(i)), "value " + i);
                }
            }));
        }
        Object[][] typed = {
            // name, column type, literals, pg only
            {"big integers", "bigint", new String[] {"9223372036854775807", "-9223372036854775808", "0"}},
            {"integers", "integer", new String[] {"2147483647", "-2147483648"}},
            {"small integers", "smallint", new String[] {"32767", "-32768"}},
            {"dates at both ends", "date", new String[] {"'0001-01-01'", "'9999-12-31'", "'2000-02-29'"}},
            {"timestamps with fractions", "timestamp",
                new String[] {"'0001-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'", "'2024-06-30 12:34:56.5'"}},
            // SQLite's driver hands doubles over as text of 15 digits
            {"reals", "real", pg ? new String[] {"3.4028235E38", "-1.4E-45", "0.1"} : new String[] {"0.5", "-2.5"}},
            {"doubles", "double precision", pg ? new String[] {"1.7976931348623157E308", "-4.9E-324", "0.1"}
                    : new String[] {"1.5E300", "-2.5E-300", "0.1"}},
        };
        for (Object[] k : typed) {
            cases.add(c((String) k[0], () -> {
                table(con, "jo_t", "id integer, v " + k[1]);
                String[] lits = (String[]) k[2];
                for (int i = 0; i < lits.length; i++) exec(con, "INSERT INTO jo_t VALUES (" + i + ", " + lits[i] + ")");
                exec(con, "INSERT INTO jo_t VALUES (99, NULL)");
                List<String> got = query(con, "SELECT v FROM jo_t ORDER BY id", ENC);
                eq(lits.length + 1, got.size(), "rows");
                for (int i = 0; i < lits.length; i++) {
                    String want = lits[i].replace("'", "");
                    String g = got.get(i);
                    if (k[1].equals("double precision")) eq(Double.parseDouble(want), Double.parseDouble(g), "value " + i);
                    else if (k[1].equals("timestamp")) check(want.startsWith(g), "value " + i + ": " + g + " of " + want);
                    else eq(want, g, "value " + i);
                }
                eq("~", got.get(lits.length), "NULL");
            }));
        }
        cases.add(c("timestamp fractions arrive in the seventh unit", () -> {
            table(con, "jo_ts", "v timestamp");
            exec(con, "INSERT INTO jo_ts VALUES ('2024-06-30 12:34:56.123456')");
            int q = stmt(con, "SELECT v FROM jo_ts");
            Dataset d = CApi._fetch(q, 5, CApi._describecolumns(q, ENC));
            CApi._endcursor(q);
            eq(13, d.cols[0].fetchType, "fetch type");
            eq(123456000, d.unit(0, 0, 7), "fraction in nanoseconds");
        }));
        cases.add(c("dates and timestamps at their limits as parameters", () -> {
            table(con, "jo_dp", "id integer, d date, t timestamp");
            int[][] vals = {{1, 1, 1, 0, 0, 0, 0}, {9999, 12, 31, 23, 59, 59, 999999000}, {2024, 2, 29, 12, 0, 0, 500000000}};
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_dp VALUES (?, ?, ?)", ENC);
            for (int i = 0; i < vals.length; i++) {
                int[] v = vals[i];
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(11, 6), new Coldesc(13, 16)});
                p.setInt(0, 0, i);
                p.setUnits(0, 1, v[0], v[1], v[2]);
                p.setUnits(0, 2, v);
                CApi._parameters(q, p);
                CApi._execute(q);
            }
            CApi._endcursor(q);
            List<String> got = query(con, "SELECT CAST(d AS text), CAST(t AS text) FROM jo_dp ORDER BY id", ENC);
            eq(3, got.size(), "rows");
            eq("0001-01-01", got.get(0).split("\\|")[0], "first date");
            eq("9999-12-31", got.get(1).split("\\|")[0], "last date");
            // SQLite's driver writes milliseconds
            check(got.get(1).split("\\|")[1].startsWith(pg ? "9999-12-31 23:59:59.999999" : "9999-12-31 23:59:59.999"),
                    "last timestamp " + got.get(1));
            check(got.get(2).split("\\|")[1].startsWith("2024-02-29 12:00:00.5"), "fraction " + got.get(2));
        }));
        cases.add(c("an empty string is not NULL", () -> {
            table(con, "jo_e", "id integer, v varchar(10)");
            exec(con, "INSERT INTO jo_e VALUES (1, '')");
            exec(con, "INSERT INTO jo_e VALUES (2, NULL)");
            int q = stmt(con, "SELECT v FROM jo_e ORDER BY id");
            Dataset d = CApi._fetch(q, 5, CApi._describecolumns(q, ENC));
            CApi._endcursor(q);
            check(!d.isNull(0, 0), "empty string arrived as NULL");
            eq("", d.getString(0, 0, ENC), "empty");
            check(d.isNull(1, 0), "NULL arrived as a value");
        }));
        cases.add(c("an empty string and NULL as parameters", () -> {
            table(con, "jo_e2", "id integer, v varchar(10)");
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_e2 VALUES (?, ?)", ENC);
            for (int i = 1; i <= 2; i++) {
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 10)});
                p.setInt(0, 0, i);
                if (i == 1) p.setString(0, 1, "", ENC); else p.setNull(0, 1);
                CApi._parameters(q, p);
                CApi._execute(q);
            }
            CApi._endcursor(q);
            eq(Arrays.asList("1|0", "2|1"), query(con, "SELECT id, CASE WHEN v IS NULL THEN 1 ELSE 0 END FROM jo_e2 ORDER BY id",
                    ENC), "NULL only where sent");
        }));
        cases.add(c("binary with zero bytes, both ways", () -> {
            table(con, "jo_b", "id integer, b " + (pg ? "bytea" : "blob"));
            byte[] v = {0, 1, 0, (byte) 0xFF, 0, 0};
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_b VALUES (1, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(23, 16)});
            p.setBytes(0, 0, v);
            CApi._parameters(q, p);
            CApi._execute(q);
            CApi._endcursor(q);
            eq(Arrays.asList(pg ? "6|\\x000100ff0000" : "6|000100FF0000"),
                    query(con, pg ? "SELECT length(b), CAST(b AS text) FROM jo_b" : "SELECT length(b), hex(b) FROM jo_b", ENC),
                    "the database holds");
            q = stmt(con, "SELECT b FROM jo_b");
            Coldesc[] cols = BridgeTest.longify(CApi._describecolumns(q, ENC));
            Dataset d = CApi._fetch(q, 5, cols);
            CApi._endcursor(q);
            check(Arrays.equals(v, d.getBytes(0, 0)), "bytes back: " + BridgeTest.hex(d.getBytes(0, 0)));
        }));
        cases.add(c("4-byte UTF-8 and NULs in a parameter value", () -> {
            table(con, "jo_u", "id integer, v varchar(40)");
            String s = "a\uD83D\uDE00b\uD834\uDD1Ec";
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_u VALUES (?, ?)", ENC);
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 40)});
            p.setInt(0, 0, 1);
            p.setString(0, 1, s, ENC);
            CApi._parameters(q, p);
            CApi._execute(q);
            p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 40)});
            p.setInt(0, 0, 2);
            p.setString(0, 1, "cut\0here", ENC);
            Dataset nul = p;
            code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(q, nul));
            CApi._endcursor(q);
            eq(Arrays.asList("1|" + s), query(con, "SELECT id, v FROM jo_u ORDER BY id", ENC), "rows");
        }));
        cases.add(c("a wide parameter cell of 4-byte characters", () -> {
            table(con, "jo_w", "id integer, v varchar(40)");
            String s = "\uD83D\uDE00\uD83D\uDE01x";
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_w VALUES (1, ?)", ENC);
            for (int t : new int[] {25, 27}) {
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(t, 3)});
                p.setString(0, 0, s, ENC);
                codeOrOk(() -> { CApi._parameters(q, p); return null; });
                Dataset over = new Dataset(1, new Coldesc[] {new Coldesc(t, 2)});
                over.setString(0, 0, s, ENC);
                code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(q, over));
            }
            CApi._endcursor(q);
        }));
        walk(cases.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    // ---- scrolling ----

    static void scroll() throws Exception {
        int con = connect();
        BridgeTest.fill10(con);
        List<Case> cases = new ArrayList<>();
        for (int type : new int[] {KEYSET, STATIC}) {
            String name = type == KEYSET ? "keyset" : "static";
            // row asked, first id wanted (negative: refused with that code)
            int[][] steps = {{11, -TnvErr.TNV_ERR_BEYOND_END}, {1, 1}, {-1, 10}, {-3, 8}, {0, 8},
                {-11, -TnvErr.TNV_ERR_BEFORE_START}, {Integer.MAX_VALUE, -TnvErr.TNV_ERR_BEYOND_END},
                {Integer.MIN_VALUE, -TnvErr.TNV_ERR_BEFORE_START}, {10, 10}, {2, 2}};
            cases.add(c(name + " cursor past both ends and back", () -> {
                int st = CApi._cursor(con);
                CApi._setdrvparameter(st, CURSOR_TYPE, type, ENC);
                CApi._setdrvparameter(st, CONCURRENCY, READ_ONLY, ENC);
                CApi._setdrvparameter(st, ROWSET_SIZE, 3, ENC);
                CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
                CApi._execute(st);
                Coldesc[] cols = CApi._describecolumns(st, ENC);
                for (int[] s : steps) {
                    if (s[1] < 0) {
                        code(-s[1], () -> CApi._extendedfetch(st, s[0], cols));
                        continue;
                    }
                    Xfetchres x = CApi._extendedfetch(st, s[0], cols);
                    eq(s[1] + "|n" + s[1], BridgeTest.xrows(x, ENC).get(0), "first row at " + s[0]);
                    eq(10, x.RsltSetSize, "result size");
                }
                CApi._endcursor(st);
            }));
            cases.add(c(name + " cursor with rowset sizes 1, 0 and 65535", () -> {
                for (int n : new int[] {1, 0, 65535}) {
                    int st = CApi._cursor(con);
                    CApi._setdrvparameter(st, CURSOR_TYPE, type, ENC);
                    CApi._setdrvparameter(st, CONCURRENCY, READ_ONLY, ENC);
                    int code = codeOrOk(() -> { CApi._setdrvparameter(st, ROWSET_SIZE, n, ENC); return null; });
                    CApi._prepare(st, "SELECT id FROM jt_ten ORDER BY id", ENC);
                    CApi._execute(st);
                    Coldesc[] cols = CApi._describecolumns(st, ENC);
                    int rows = 0;
                    try {
                        Xfetchres x = CApi._extendedfetch(st, 1, cols);
                        rows = x.crow;
                        check(x.pRowSet.ds == null || x.pRowSet.ds.nRows >= rows, "rows in the set");
                    } catch (DRVException e) {
                        check(n == 0, "rowset size " + n + ": " + e.code);
                    }
                    check(rows <= 10 && (n == 0 || rows == Math.min(n, 10)), "rowset size " + n + " brought " + rows);
                    CApi._endcursor(st);
                }
            }));
        }
        cases.add(c("fetch types out of range on a dynamic cursor", () -> {
            int st = CApi._cursor(con);
            CApi._getdrvparameter(con, CURSOR_LIB, ENC);
            option(st, CURSOR_TYPE, 2);
            option(st, CONCURRENCY, READ_ONLY);
            option(st, ROWSET_SIZE, 3);
            CApi._prepare(st, "SELECT id FROM jt_ten ORDER BY id", ENC);
            CApi._execute(st);
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            code(TnvErr.TNV_ERR_NOT_CAPABLE, () -> CApi._extendedfetch2(st, 1, 0, cols));
            for (int ft : new int[] {5, -1, 99, Integer.MAX_VALUE})
                code(TnvErr.TNV_ERR_FETCH_TYPE, () -> CApi._extendedfetch2(st, 1, ft, cols));
            eq(Arrays.asList("1", "2", "3"), BridgeTest.xrows(CApi._extendedfetch2(st, 0, 2, cols), ENC), "first");
            CApi._endcursor(st);
        }));
        cases.add(c("extended fetch with a short description array", () -> {
            int st = CApi._cursor(con);
            option(st, CURSOR_TYPE, STATIC);
            CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
            CApi._execute(st);
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            raises(Exception.class, ":Dataset deserialization error",
                    () -> CApi._extendedfetch(st, 1, new Coldesc[] {cols[0]}));
            CApi._endcursor(st);
        }));
        walk(cases.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    // ---- positioned operations ----

    static void setpos() throws Exception {
        int con = connect(), other = connect();
        interface P { short[] call(int st) throws Exception; }
        // name, call, code wanted
        Object[][] odd = {
            {"row beyond the rowset", (P) st -> CApi._setpos(st, 50, SP_UPDATE, 0, names("x"), new short[] {2}),
                TnvErr.TNV_ERR_ROW_VALUE},
            {"a negative row other than -2", (P) st -> CApi._setpos(st, -7, SP_UPDATE, 0, names("x"), new short[] {2}),
                TnvErr.TNV_ERR_ROW_VALUE},
            {"an operation out of range", (P) st -> CApi._setpos(st, 1, 77, 0, null, null), TnvErr.TNV_ERR_GENERAL},
            {"an update without values", (P) st -> CApi._setpos(st, 1, SP_UPDATE, 0, null, null),
                TnvErr.TNV_ERR_INVALID_ARG},
            {"a column list naming column -1 and 32767", (P) st -> CApi._setpos(st, 1, SP_UPDATE, 0, names("x"),
                    new short[] {-1, 32767}), TnvErr.TNV_ERR_INVALID_ARG},
            {"an empty column list", (P) st -> CApi._setpos(st, 1, SP_UPDATE, 0, names("x"), new short[0]),
                TnvErr.TNV_ERR_INVALID_ARG},
            {"the whole rowset with one row of values", (P) st -> CApi._setpos(st, -2, SP_UPDATE, 0, names("x"),
                    new short[] {2}), TnvErr.TNV_ERR_INVALID_ARG},
            {"a row-status dataset of 70,000 rows", (P) st -> CApi._setpos(st, 1, SP_UPDATE, 0, Dataset.rowStatus(70000),
                    new short[] {2}), TnvErr.TNV_ERR_GENERAL},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : odd) {
            list.add(c((String) k[0] + " is refused and changes nothing", () -> {
                BridgeTest.fill10(con);
                int st = keyset(con);
                code((Integer) k[2], () -> ((P) k[1]).call(st));
                CApi._endcursor(st);
                eq(Arrays.asList("n1", "n2", "n3"), query(other, "SELECT name FROM jt_ten WHERE id <= 3 ORDER BY id", ENC),
                        "rows");
            }));
        }
        list.add(c("a column list shorter than the values is refused and changes nothing", () -> {
            BridgeTest.fill10(con);
            int st = keyset(con);
            Dataset two = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 21)});
            two.setInt(0, 0, 77);
            two.setString(0, 1, "x", ENC);
            code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._setpos(st, 1, SP_UPDATE, 0, two, new short[] {2}));
            CApi._endcursor(st);
            eq(Arrays.asList("1|n1"), query(other, "SELECT id, name FROM jt_ten WHERE id = 1", ENC), "row");
        }));
        list.add(c("a value at execution, which no native method can supply, leaves the cursor usable", () -> {
            BridgeTest.fill10(con);
            int st = keyset(con);
            Dataset v = names("x");
            v.setAtExec(0, 0);
            int code = codeOrOk(() -> CApi._setpos(st, 1, SP_UPDATE, 0, v, new short[] {2}));
            check(code != 0, "a value at execution was taken as given");
            short[] status = CApi._setpos(st, 2, SP_UPDATE, 0, names("later"), new short[] {2});
            eq(1, status.length, "status");
            CApi._endcursor(st);
            eq(Arrays.asList("n1", "later"), query(other, "SELECT name FROM jt_ten WHERE id <= 2 ORDER BY id", ENC), "rows");
        }));
        list.add(c("an added row of every kind of value is seen by another connection", () -> {
            table(con, "jo_sp", "id integer NOT NULL PRIMARY KEY, n numeric(20,4), d date, s varchar(20)");
            exec(con, "INSERT INTO jo_sp VALUES (1, 1.5, '2000-01-01', 'one')");
            int st = CApi._cursor(con);
            CApi._setdrvparameter(st, CURSOR_TYPE, KEYSET, ENC);
            CApi._setdrvparameter(st, CONCURRENCY, LOCK, ENC);
            CApi._prepare(st, "SELECT id, n, d, s FROM jo_sp ORDER BY id", ENC);
            CApi._execute(st);
            CApi._extendedfetch(st, 1, CApi._describecolumns(st, ENC));
            Dataset v = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 30), new Coldesc(11, 6),
                new Coldesc(17, 21)});
            v.setInt(0, 0, 2);
            // SQLite keeps a numeric as a double
            String num = pg ? "-1234567890123456.1234" : "-12345.25";
            v.setString(0, 1, num, ENC);
            v.setUnits(0, 2, 9999, 12, 31);
            v.setString(0, 3, "", ENC);
            CApi._setpos(st, 0, 4, 0, v, new short[] {1, 2, 3, 4});
            CApi._endcursor(st);
            eq(Arrays.asList("2|" + num + "|9999-12-31|"),
                    query(other, "SELECT id, CAST(n AS text), CAST(d AS text), s FROM jo_sp WHERE id = 2",
                            ENC), "the added row");
            eq(Arrays.asList("0"), query(other, "SELECT count(*) FROM jo_sp WHERE id = 2 AND s IS NULL", ENC),
                    "the empty string is no NULL");
        }));
        list.add(c("an update through SetPos is seen by another connection, values compared", () -> {
            BridgeTest.fill10(con);
            int st = keyset(con);
            String s = "\u00e9\uD83D\uDE00";
            short[] status = CApi._setpos(st, 2, SP_UPDATE, 0, names(s), new short[] {2});
            eq(1, status.length, "one status");
            CApi._endcursor(st);
            eq(Arrays.asList("n1", s, "n3"), query(other, "SELECT name FROM jt_ten WHERE id <= 3 ORDER BY id", ENC), "rows");
        }));
        walk(list.toArray(new Case[0]));
        CApi._endconnect(other);
        CApi._endconnect(con);
    }

    static Dataset names(String... v) {
        Dataset d = new Dataset(v.length, new Coldesc[] {new Coldesc(17, 21)});
        try {
            for (int r = 0; r < v.length; r++) d.setString(r, 0, v[r], ENC);
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
        return d;
    }

    static int keyset(int con) throws Exception {
        int st = CApi._cursor(con);
        CApi._setdrvparameter(st, CURSOR_TYPE, KEYSET, ENC);
        CApi._setdrvparameter(st, CONCURRENCY, LOCK, ENC);
        CApi._setdrvparameter(st, ROWSET_SIZE, 3, ENC);
        CApi._prepare(st, "SELECT id, name FROM jt_ten ORDER BY id", ENC);
        CApi._execute(st);
        CApi._extendedfetch(st, 1, CApi._describecolumns(st, ENC));
        return st;
    }

    // ---- long values ----

    static void longdata() throws Exception {
        int con = connect();
        table(con, "jo_l", "id integer, t text");
        exec(con, "INSERT INTO jo_l VALUES (1, '" + "q".repeat(70000) + "')");
        CApi._setdrvparameter(con, 0x2201000f, 1, ENC);
        int st = CApi._cursor(con);
        CApi._prepare(st, "INSERT INTO jo_l VALUES (2, ?)", ENC);
        InputStream thrower = new InputStream() {
            public int read() throws IOException { throw new IOException("broken"); }
            public int read(byte[] b, int off, int len) throws IOException { throw new IOException("broken"); }
        };
        InputStream negative = new InputStream() {
            public int read() { return -1; }
            public int read(byte[] b, int off, int len) { return -5; }
        };
        Object[][] streams = {
            // name, stream saver, exception class wanted
            {"a null stream", new TNVStreamSaver(1, 10, 15, null), Throwable.class},
            {"a negative length", new TNVStreamSaver(1, -1, 15, new ByteArrayInputStream(new byte[4])), Throwable.class},
            {"the largest length", new TNVStreamSaver(2, Integer.MAX_VALUE, 15, new ByteArrayInputStream(new byte[4])),
                Throwable.class},
            {"a stream whose read throws", new TNVStreamSaver(1, 10, 15, thrower), IOException.class},
            {"a stream whose read answers -5 at once", new TNVStreamSaver(1, 10, 15, negative), IOException.class},
            {"an odd length of hexadecimal text", new TNVStreamSaver(1, 5, 16, new ByteArrayInputStream("0A0B0".getBytes())),
                Throwable.class},
            {"an odd length of Unicode text", new TNVStreamSaver(3, 5, 15, new ByteArrayInputStream(new byte[5])),
                Throwable.class},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : streams) {
            list.add(c("a long parameter from " + k[0], () -> {
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(15, 64)});
                p.setStream(0, 0, (TNVStreamSaver) k[1]);
                @SuppressWarnings("unchecked")
                Class<? extends Throwable> want = (Class<? extends Throwable>) k[2];
                try {
                    CApi._parameters(st, p);
                    throw new AssertionError("accepted");
                } catch (Throwable t) {
                    if (t instanceof AssertionError) throw t;
                    check(want.isInstance(t), "thrown " + t);
                }
            }));
        }
        // A stream may answer one byte per read: every kind of text must still
        // arrive whole. kind, fetch type, the stream's bytes, what the
        // database must hold (hex of it).
        Object[][] trickles = {
            {1, 16, "0A0B0C0d".getBytes(), "0a0b0c0d"},
            {3, 16, new byte[] {0, '0', 0, 'A', 0, 'f', 0, 'F'}, "0aff"},
            {3, 15, new byte[] {0, 'h', 0, 'i', 0, '!'}, "686921"},
            {2, 15, new byte[] {1, 2, (byte) 0xAB}, pg ? "303130324142" : "303130324142"},
        };
        for (Object[] k : trickles) {
            list.add(c("a kind " + k[0] + " stream for fetch type " + k[1] + " read one byte at a time", () -> {
                byte[] src = (byte[]) k[2];
                InputStream one = new InputStream() {
                    int at;
                    public int read() { return at < src.length ? src[at++] & 0xFF : -1; }
                    public int read(byte[] b, int off, int len) {
                        if (at >= src.length) return -1;
                        b[off] = src[at++];
                        return 1;
                    }
                };
                int ft = (Integer) k[1];
                table(con, "jo_tr", "id integer, v " + (ft == 16 ? (pg ? "bytea" : "blob") : "text"));
                int q = CApi._cursor(con);
                CApi._prepare(q, "INSERT INTO jo_tr VALUES (1, ?)", ENC);
                Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(ft, 64)});
                p.setStream(0, 0, new TNVStreamSaver((Integer) k[0], src.length, ft, one));
                CApi._parameters(q, p);
                CApi._execute(q);
                CApi._endcursor(q);
                String hexq = pg ? "SELECT CAST(encode(" + (ft == 16 ? "v" : "convert_to(v, 'UTF8')") + ", 'hex') AS varchar(100)) FROM jo_tr"
                        : "SELECT lower(hex(v)) FROM jo_tr";
                eq(Arrays.asList(k[3]), query(con, hexq, ENC), "the database holds");
            }));
        }
        list.add(c("a stream of a type not its column's", () -> {
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(26, 64)});
            p.setStream(0, 0, new TNVStreamSaver(1, 4, 15, new ByteArrayInputStream("abcd".getBytes())));
            code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, p));
        }));
        list.add(c("a null long-values array", () -> {
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(15, 64)});
            p.setBytes(0, 0, "abc".getBytes());
            p.longdata = null;
            raises(Throwable.class, null, () -> CApi._parameters(st, p));
        }));
        list.add(c("a sendCols array shorter than the columns", () -> {
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(5, 4), new Coldesc(5, 4)});
            p.setInt(0, 0, 1);
            p.setInt(0, 1, 2);
            p.sendCols = new boolean[] {false};
            codeOrOk(() -> { CApi._parameters(st, p); return null; });
        }));
        list.add(c("a parameter Dataset of no rows, executed and given to SetPos", () -> {
            table(con, "jo_z", "id integer NOT NULL PRIMARY KEY, v varchar(10)");
            exec(con, "INSERT INTO jo_z VALUES (1, 'a')");
            int q = CApi._cursor(con);
            CApi._prepare(q, "INSERT INTO jo_z VALUES (?, ?)", ENC);
            Dataset none = new Dataset(0, new Coldesc[] {new Coldesc(5, 4), new Coldesc(17, 10)});
            codeOrOk(() -> { CApi._parameters(q, none); CApi._execute(q); return null; });
            CApi._endcursor(q);
            int k = CApi._cursor(con);
            CApi._setdrvparameter(k, CURSOR_TYPE, KEYSET, ENC);
            CApi._setdrvparameter(k, CONCURRENCY, LOCK, ENC);
            CApi._prepare(k, "SELECT id, v FROM jo_z", ENC);
            CApi._execute(k);
            CApi._extendedfetch(k, 1, CApi._describecolumns(k, ENC));
            Dataset empty = new Dataset(0, new Coldesc[] {new Coldesc(17, 10)});
            codeOrOk(() -> CApi._setpos(k, 1, SP_UPDATE, 0, empty, new short[] {2}));
            CApi._endcursor(k);
            eq(Arrays.asList("1|a"), query(con, "SELECT id, v FROM jo_z ORDER BY id", ENC), "rows");
        }));
        list.add(c("row-status datasets of 0, -1 and 70,000 rows", () -> {
            for (int n : new int[] {0, -1, 70000}) {
                Dataset d = Dataset.rowStatus(1);
                d.nRows = n;
                code(TnvErr.TNV_ERR_GENERAL, () -> CApi._parameters(st, d));
            }
        }));
        for (int[] gd : new int[][] {{0}, {-1}, {Integer.MAX_VALUE}, {Integer.MIN_VALUE}}) {
            list.add(c("get-data of a held-back value with piece size " + gd[0], () -> {
                int q = CApi._cursor(con);
                CApi._prepare(q, "SELECT t FROM jo_l WHERE id = 1", ENC);
                CApi._execute(q);
                Coldesc[] cols = BridgeTest.longify(CApi._describecolumns(q, ENC));
                CApi._fetch(q, 1, cols);
                Getdatares g = null;
                try {
                    g = CApi._getdata(q, 1, 0, gd[0]);
                } catch (DRVException e) {
                    check(e.code > 0, "code");
                }
                check(g == null || g.RcvBuff == null || g.RcvBuff.length <= 70000, "piece");
                // the rest can still be read
                java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
                if (g != null && g.RcvBuff != null) out.write(g.RcvBuff);
                for (int i = 0; i < 100; i++) {
                    Getdatares h = CApi._getdata(q, 1, 0, 32768);
                    if (h.RcvBuff == null) break;
                    out.write(h.RcvBuff);
                }
                eq(70000, out.size(), "bytes in all");
                CApi._endcursor(q);
            }));
        }
        list.add(c("getdataj out of the rowset", () -> {
            int q = CApi._cursor(con);
            option(q, CURSOR_TYPE, STATIC);
            CApi._prepare(q, "SELECT id, t FROM jo_l WHERE id = 1", ENC);
            CApi._execute(q);
            Coldesc[] cols = BridgeTest.longify(CApi._describecolumns(q, ENC));
            CApi._extendedfetch2j(q, 1, 2, cols);
            for (int[] cr : new int[][] {{0, 1}, {3, 1}, {2, 0}, {2, 2}, {-1, -1}, {2, 1}})
                check(codeOrOk(() -> CApi._getdataj(q, cr[0], cr[1], -1)) != 0 || (cr[0] == 2 && cr[1] == 1),
                        "cell " + cr[0] + "," + cr[1]);
            CApi._endcursor(q);
        }));
        walk(list.toArray(new Case[0]));
        CApi._endcursor(st);
        CApi._endconnect(con);
    }

    // ---- catalog ----

    static void catalog() throws Exception {
        int con = connect();
        String huge = "t".repeat(100000);
        interface Cat { void call(int st) throws Exception; }
        Object[][] cases = {
            {"tables with every string null", (Cat) st -> CApi._tables(st, null, null, null, null, ENC)},
            {"tables with a table name of 100,000 characters", (Cat) st -> CApi._tables(st, null, null, huge, null, ENC)},
            {"columns with a quote and a NUL in the name", (Cat) st -> CApi._columns(st, null, null, "a'b\0c", null, ENC)},
            {"special columns with out-of-range integers", (Cat) st ->
                    CApi._specialcolumns(st, null, null, "jt_ten", 70000, -1, Integer.MIN_VALUE, ENC)},
            {"statistics with out-of-range integers", (Cat) st ->
                    CApi._statistics(st, null, null, "jt_ten", -1, 70000, ENC)},
            {"type info of an unknown type", (Cat) st -> CApi._typeinfo(st, 12345)},
            {"foreign keys with every string null", (Cat) st -> CApi._foreignkeys(st, null, null, null, null, null, null, ENC)},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : cases) {
            list.add(c((String) k[0], () -> {
                int st = CApi._cursor(con);
                codeOrOk(() -> {
                    ((Cat) k[1]).call(st);
                    BridgeTest.rows(st, ENC, 500);
                    return null;
                });
                CApi._endcursor(st);
            }));
        }
        walk(list.toArray(new Case[0]));
        CApi._endconnect(con);
    }

    // ---- transactions ----

    static void transactions() throws Exception {
        int con = connect(), other = connect();
        table(con, "jo_tx", "id integer, v varchar(10)");
        exec(con, "INSERT INTO jo_tx VALUES (1, 'keep')");
        walk(
            c("a rollback leaves no trace of insert, update and delete", () -> {
                CApi._setdrvparameter(con, AUTOCOMMIT, 0, ENC);
                exec(con, "INSERT INTO jo_tx VALUES (2, 'gone')");
                exec(con, "UPDATE jo_tx SET v = 'changed' WHERE id = 1");
                exec(con, "DELETE FROM jo_tx WHERE id = 1");
                CApi._rollback(con);
                CApi._setdrvparameter(con, AUTOCOMMIT, 1, ENC);
                eq(Arrays.asList("1|keep"), query(other, "SELECT id, v FROM jo_tx ORDER BY id", ENC), "other sees");
                eq(Arrays.asList("1|keep"), query(con, "SELECT id, v FROM jo_tx ORDER BY id", ENC), "own sees");
            }),
            c("a connection ended inside a transaction leaves no trace", () -> {
                int t = connect();
                CApi._setdrvparameter(t, AUTOCOMMIT, 0, ENC);
                exec(t, "INSERT INTO jo_tx VALUES (3, 'gone')");
                codeOrOk(() -> { CApi._endconnect(t); return null; });
                eq(Arrays.asList("1|keep"), query(other, "SELECT id, v FROM jo_tx ORDER BY id", ENC), "other sees");
            }),
            c("commit and rollback with nothing open", () -> {
                CApi._commit(con);
                CApi._rollback(con);
            }),
            c("savepoint names odd and null", () -> {
                code(TnvErr.TNV_ERR_NOT_CAPABLE, () -> CApi._savepointj(con, -1, null, ENC));
                code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._savepointj(con, 99, "x\0y", ENC));
            }));
        CApi._endconnect(other);
        CApi._endconnect(con);
    }

    // ---- leaks ----

    /**
     * Every group's calls in loops, failing ones included: what a call
     * allocates for itself or hands to the driver must be freed, so memory
     * and descriptors stay flat. Each loop moves about 64 MB through the
     * calls, so a leak shows far above the noise of the virtual machine.
     */
    static void leaks() throws Exception {
        int con = connect();
        table(con, "jo_lk", "id integer, b " + (pg ? "bytea" : "blob"));
        byte[] big = new byte[60000];
        java.util.Arrays.fill(big, (byte) 7);
        exec(con, "INSERT INTO jo_lk VALUES (1, NULL)");
        int ins = CApi._cursor(con);
        CApi._prepare(ins, "UPDATE jo_lk SET b = ? WHERE id = 1", ENC);
        java.util.function.Supplier<Dataset> blob = () -> {
            Dataset d = new Dataset(1, new Coldesc[] {new Coldesc(23, 60000)});
            d.setBytes(0, 0, big);
            return d;
        };
        int q = CApi._cursor(con);
        interface Loop { void once() throws Exception; }
        Object[][] loops = {
            {"parameters and execute", (Loop) () -> { CApi._parameters(ins, blob.get()); CApi._execute(ins); }},
            {"parameters refused in conversion", (Loop) () -> {
                Dataset d = blob.get();
                d.sendCols = new boolean[] {true, true};
                survives(() -> CApi._parameters(ins, d));
            }},
            {"execute2 whose prepare fails", (Loop) () ->
                    survives(() -> CApi._execute2(q, "SELEC nothing", blob.get(), null, ENC))},
            {"executej whose prepare fails", (Loop) () ->
                    survives(() -> CApi._executej(q, "SELEC nothing", blob.get(), null, 1, ENC))},
            {"execute2 on a freed statement", (Loop) () ->
                    survives(() -> CApi._execute2(0x2000ffff, "SELECT 1", blob.get(), null, ENC))},
            {"setpos on a cursor that is not scrollable", (Loop) () ->
                    survives(() -> CApi._setpos(q, 1, SP_UPDATE, 0, blob.get(), new short[] {2}))},
            {"a fetch of a 60,000-byte value", (Loop) () -> {
                int f = stmt(con, "SELECT b FROM jo_lk");
                CApi._fetch(f, 1, BridgeTest.longify(CApi._describecolumns(f, ENC)));
                CApi._endcursor(f);
            }},
            {"a long statement prepared, run and ended", (Loop) () -> {
                int f = stmt(con, "SELECT 1 WHERE '" + "x".repeat(30000) + "' = ''");
                CApi._endcursor(f);
            }},
            {"a long statement prepared and ended", (Loop) () -> {
                int f = CApi._cursor(con);
                CApi._prepare(f, "SELECT 1 WHERE '" + "x".repeat(30000) + "' = ''", ENC);
                CApi._endcursor(f);
            }},
            {"a failing statement and its messages", (Loop) () -> {
                int f = CApi._cursor(con);
                // psqlODBC itself keeps about the statement's length of memory
                // for every statement whose description the server refuses,
                // so the long text is SQLite's alone.
                survives(() -> CApi._prepare(f, "SELECT * FROM jo_no_table_" + "x".repeat(pg ? 10 : 30000), ENC));
                survives(() -> CApi._execute(f));
                CApi._errinfo(f, ENC);
                CApi._endcursor(f);
            }},
        };
        List<Case> list = new ArrayList<>();
        for (Object[] k : loops) {
            list.add(c((String) k[0] + " in a loop", () -> {
                Loop l = (Loop) k[1];
                for (int i = 0; i < 50; i++) l.once();
                System.gc();
                long rss0 = rssKb();
                int fd0 = fds();
                // Under the sanitizer only descriptors are counted: fewer rounds do.
                for (int i = 0, n = SANITIZED ? 200 : 1100; i < n; i++) l.once();
                System.gc();
                long rss1 = rssKb();
                System.out.println(k[0] + ": rss " + rss0 + " -> " + rss1 + " kB, fds " + fd0 + " -> " + fds());
                check(fds() <= fd0 + 2, "descriptors grew");
                check(SANITIZED || rss1 - rss0 < 24 * 1024, "memory grew: " + rss0 + " -> " + rss1 + " kB");
            }));
        }
        walk(list.toArray(new Case[0]));
        CApi._endcursor(q);
        CApi._endcursor(ins);
        CApi._endconnect(con);
    }

    // ---- threads ----

    /** Two threads on one connection, each with its own statements. */
    // A thread fetching st row by row to its end. A DRVException (its
    // statement or connection ended under it: code 21 or the back end's
    // code) ends it quietly; anything else is kept in err.
    static Thread fetcher(int st, Coldesc[] cols, AtomicReference<Throwable> err) {
        Thread f = new Thread(() -> {
            try {
                while (CApi._fetch(st, 1, cols) != null) {}
            } catch (DRVException e) {
                // the handle went away under it
            } catch (Throwable e) {
                err.compareAndSet(null, e);
            }
        });
        f.start();
        return f;
    }

    static void threads() throws Exception {
        int con = connect();
        table(con, "jo_thr", "id integer, who varchar(10)");
        walk(c("two threads on one connection", () -> {
            AtomicReference<Throwable> err = new AtomicReference<>();
            CountDownLatch start = new CountDownLatch(1);
            Thread[] t = new Thread[2];
            for (int k = 0; k < 2; k++) {
                String who = "t" + k;
                t[k] = new Thread(() -> {
                    try {
                        start.await();
                        for (int i = 0; i < 100; i++) {
                            exec(con, "INSERT INTO jo_thr VALUES (" + i + ", '" + who + "')");
                            query(con, "SELECT count(*) FROM jo_thr WHERE who = '" + who + "'", ENC);
                            CApi._errinfo(con, ENC);
                        }
                    } catch (DRVException e) {
                        // a busy connection may refuse a statement with a code; that is allowed
                    } catch (Throwable e) {
                        err.compareAndSet(null, e);
                    }
                });
                t[k].start();
            }
            start.countDown();
            for (Thread x : t) x.join();
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
            eq(Arrays.asList("1"), query(con, "SELECT 1", ENC), "the connection still works");
        }), c("a statement ended on one thread while another uses it", () -> {
            AtomicReference<Throwable> err = new AtomicReference<>();
            for (int round = 0; round < 50; round++) {
                int st = stmt(con, "SELECT id FROM jo_thr");
                Coldesc[] cols = CApi._describecolumns(st, ENC);
                Thread f = fetcher(st, cols, err);
                codeOrOk(() -> { CApi._endcursor(st); return null; });
                f.join();
            }
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
        }), c("a connection ended on one thread while its statement fetches on another", () -> {
            AtomicReference<Throwable> err = new AtomicReference<>();
            for (int round = 0; round < 30; round++) {
                int other = connect();
                int st = stmt(other, "SELECT id FROM jo_thr");
                Coldesc[] cols = CApi._describecolumns(st, ENC);
                Thread f = fetcher(st, cols, err);
                CApi._endconnect(other);
                f.join();
                codeOrOk(() -> { CApi._endcursor(st); return null; });
            }
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
        }), c("Java code run during a call ends the call's own statement", () -> {
            int st = stmt(con, "SELECT id, who FROM jo_thr");
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            Dataset.afterLayout = d -> {
                try {
                    CApi._endcursor(st);
                } catch (DRVException e) {
                    throw new RuntimeException(e);
                }
            };
            Dataset d;
            try {
                d = CApi._fetch(st, 5, cols);
            } finally {
                Dataset.afterLayout = null;
            }
            check(d != null && d.nRows == 5, "the rows fetched");
            code(TnvErr.TNV_ERR_INVALID_ARG, () -> CApi._fetch(st, 5, cols));
        }), c("a stream read during a call calls the same statement", () -> {
            int st = CApi._cursor(con);
            CApi._prepare(st, "INSERT INTO jo_thr VALUES (?, 'stream')", ENC);
            InputStream nosy = new InputStream() {
                public int read() { return -1; }
                public int read(byte[] b, int off, int len) {
                    try { CApi._describeparams(st, ENC); } catch (DRVException e) { /* an answer */ }
                    b[off] = '7';
                    return 1;
                }
            };
            Dataset p = new Dataset(1, new Coldesc[] {new Coldesc(15, 8)});
            p.setStream(0, 0, new TNVStreamSaver(1, 1, 15, nosy));
            codeOrOk(() -> { CApi._parameters(st, p); CApi._execute(st); return null; });
            CApi._endcursor(st);
        }), c("two threads fetching from one statement share its rows", () -> {
            int st = stmt(con, "SELECT id FROM jo_thr");
            Coldesc[] cols = CApi._describecolumns(st, ENC);
            java.util.concurrent.atomic.AtomicInteger rows = new java.util.concurrent.atomic.AtomicInteger();
            AtomicReference<Throwable> err = new AtomicReference<>();
            Thread[] t = new Thread[2];
            for (int k = 0; k < 2; k++) {
                t[k] = new Thread(() -> {
                    try {
                        for (Dataset d; (d = CApi._fetch(st, 3, cols)) != null; ) rows.addAndGet(d.nRows);
                    } catch (Throwable e) {
                        err.compareAndSet(null, e);
                    }
                });
                t[k].start();
            }
            for (Thread x : t) x.join();
            CApi._endcursor(st);
            if (err.get() != null) throw new AssertionError("a thread failed", err.get());
            eq(query(con, "SELECT count(*) FROM jo_thr", ENC).get(0), Integer.toString(rows.get()), "rows in all");
        }));
        CApi._endconnect(con);
    }

    public static void main(String[] args) throws Exception {
        String group = args[0];
        BridgeTest.source = args.length > 1 ? args[1] : "sqlite";
        pg = BridgeTest.pg = BridgeTest.source.equals("pg");
        switch (group) {
            case "handles": handles(); break;
            case "connect": connects(); break;
            case "drvparams": drvparams(); break;
            case "statements": statements(); break;
            case "values": values(); break;
            case "scroll": scroll(); break;
            case "setpos": setpos(); break;
            case "longdata": longdata(); break;
            case "catalog": catalog(); break;
            case "transactions": transactions(); break;
            case "threads": threads(); break;
            case "leaks": leaks(); break;
            default: throw new IllegalArgumentException(group);
        }
        int failures = BridgeTest.failures;
        System.out.println(failures == 0 ? "all cases passed" : failures + " cases failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
