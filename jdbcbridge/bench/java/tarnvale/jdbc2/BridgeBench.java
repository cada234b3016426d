package tarnvale.jdbc2;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;

/**
 * The Java side of the bridge's fetch benchmark: for each line "go" on
 * standard input it reads the whole table once through the bridge and once
 * through PostgreSQL's own JDBC driver (fully buffered, fetch size 0), on
 * the same JVM, touching every value, and prints
 * "bridge MS ROWS CPU-MS FETCH-MS EXECUTE-MS" and "pgjdbc MS ROWS CPU-MS"
 * (CPU: the reading thread's own, without the collector's threads). The
 * driver program interleaves these with its direct ODBC reads and takes the
 * medians.
 */
public class BridgeBench {
    static final String SQL = "SELECT id, i8, d, dt, ts, vc, c FROM jbench_t";
    static long sink;
    static long nativeNanos;  // time inside _fetch during the last bridge read
    static long executeNanos; // cursor, prepare and execute of the last bridge read
    static final int PER_FETCH = Integer.getInteger("tnv.perfetch", 2000);

    static long bridge(int con) throws Exception {
        long e0 = System.nanoTime();
        int st = CApi._cursor(con);
        CApi._prepare(st, SQL, "UTF-8");
        CApi._execute(st);
        executeNanos = System.nanoTime() - e0;
        Coldesc[] cols = CApi._describecolumns(st, "UTF-8");
        long rows = 0;
        nativeNanos = 0;
        for (;;) {
            long f0 = System.nanoTime();
            Dataset d = CApi._fetch(st, PER_FETCH, cols);
            nativeNanos += System.nanoTime() - f0;
            if (d == null) break;
            for (int r = 0; r < d.nRows; r++) {
                sink += d.getInt(r, 0);
                for (int c = 1; c < d.nCols; c++) {
                    if (d.isNull(r, c)) continue;
                    switch (d.cols[c].fetchType) {
                        case 10: sink += (long) d.getDouble(r, c); break;
                        case 11: case 13: sink += d.unit(r, c, 1) + d.unit(r, c, 3); break;
                        case 1: case 17: case 18: case 19: case 20: sink += d.getString(r, c, "UTF-8").length(); break;
                        default: sink += d.unit(r, c, 1);
                    }
                }
                rows++;
            }
        }
        CApi._endcursor(st);
        return rows;
    }

    static long pgjdbc(Connection c) throws Exception {
        long rows = 0;
        try (Statement s = c.createStatement()) {
            s.setFetchSize(0);
            try (ResultSet rs = s.executeQuery(SQL)) {
                while (rs.next()) {
                    sink += rs.getInt(1) + rs.getLong(2) + (long) rs.getDouble(3);
                    java.sql.Date dt = rs.getDate(4);
                    java.sql.Timestamp ts = rs.getTimestamp(5);
                    String vc = rs.getString(6), ch = rs.getString(7);
                    sink += (dt != null ? 1 : 0) + (ts != null ? 1 : 0) + (vc != null ? vc.length() : 0)
                            + (ch != null ? ch.length() : 0);
                    rows++;
                }
            }
        }
        return rows;
    }

    public static void main(String[] args) throws Exception {
        String user = System.getenv("TNV_PG_USER"), password = System.getenv("TNV_PG_PASSWORD");
        int con = CApi._connect("jdbc", "tnvpg", null, null, user, password, 1, "UTF-8", null);
        Connection pg = DriverManager.getConnection(args[0], user, password);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        ThreadMXBean cpu = ManagementFactory.getThreadMXBean();
        boolean bridgeFirst = true;
        for (String line; (line = in.readLine()) != null && line.equals("go"); ) {
            // Each read starts on a collected heap, so that neither pays for
            // the garbage the other left (a fully buffered result is old
            // enough by its end to be collected only later), and the two
            // take turns at going first.
            long a = 0, b = 0, ta = 0, tb = 0, ca = 0, cb = 0;
            for (int k = 0; k < 2; k++) {
                System.gc();
                long c0 = cpu.getCurrentThreadCpuTime();
                long t0 = System.nanoTime();
                if ((k == 0) == bridgeFirst) {
                    a = bridge(con);
                    ta = System.nanoTime() - t0;
                    ca = cpu.getCurrentThreadCpuTime() - c0;
                } else {
                    b = pgjdbc(pg);
                    tb = System.nanoTime() - t0;
                    cb = cpu.getCurrentThreadCpuTime() - c0;
                }
            }
            bridgeFirst = !bridgeFirst;
            System.out.println("bridge " + ta / 1e6 + " " + a + " " + ca / 1e6 + " " + nativeNanos / 1e6 + " "
                               + executeNanos / 1e6);
            System.out.println("pgjdbc " + tb / 1e6 + " " + b + " " + cb / 1e6);
            System.out.flush();
        }
        pg.close();
        CApi._endconnect(con);
        if (sink == 42) System.out.println();
    }
}
