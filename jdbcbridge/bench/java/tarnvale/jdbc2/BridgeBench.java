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
 * "bridge MS ROWS CPU-MS FETCH-MS EXECUTE-MS CLOSE-MS" and "pgjdbc MS ROWS CPU-MS"
 * (CPU: the reading thread's own, without the collector's threads). The
 * driver program interleaves these with its direct ODBC reads and takes the
 * medians.
 */
public class BridgeBench {
    static final String SQL = "SELECT id, i8, d, dt, ts, vc, c FROM jbench_t";
    static long sink;
    static long sum;          // of the values the last read made
    static long nativeNanos;  // time inside _fetch during the last bridge read
    static long executeNanos; // cursor, prepare and execute of the last bridge read
    static long closeNanos;   // _endcursor of the last bridge read (the driver frees its result)
    static final int PER_FETCH = Integer.getInteger("tnv.perfetch", 2000);

    static long bridge(int con) throws Exception {
        sum = 0;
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
            // Every value becomes the Java value the JDBC read below gets
            // for its column: int, long (the data model carries a bigint
            // as text), double, java.sql.Date, java.sql.Timestamp and two
            // Strings.
            for (int r = 0; r < d.nRows; r++) {
                int id = d.isNull(r, 0) ? 0 : d.getInt(r, 0);
                long i8 = d.isNull(r, 1) ? 0 : longOf(d, r, 1);
                double x = d.isNull(r, 2) ? 0 : d.getDouble(r, 2);
                java.sql.Date dt = d.isNull(r, 3) ? null : date(d, r, 3);
                java.sql.Timestamp ts = d.isNull(r, 4) ? null : timestamp(d, r, 4);
                String vc = d.isNull(r, 5) ? null : d.getString(r, 5, "UTF-8");
                String ch = d.isNull(r, 6) ? null : d.getString(r, 6, "UTF-8");
                sum += touch(id, i8, x, dt, ts, vc, ch);
                rows++;
            }
        }
        long c0 = System.nanoTime();
        CApi._endcursor(st);
        closeNanos = System.nanoTime() - c0;
        return rows;
    }

    // A bigint from its text in the cell, digits read in place as
    // PostgreSQL's driver reads its own; anything else through parseLong.
    static long longOf(Dataset d, int r, int c) throws Exception {
        int p = d.at(r, c) + 1, end = p + d.cols[c].fetchLength;
        boolean neg = p < end && d.data[p] == '-';
        int q = neg ? p + 1 : p;
        long v = 0;
        int digits = 0;
        for (; q < end && d.data[q] != 0; q++, digits++) {
            int k = d.data[q] - '0';
            if (k < 0 || k > 9 || digits == 18) return Long.parseLong(d.getString(r, c, "UTF-8"));
            v = v * 10 + k;
        }
        if (digits == 0) return Long.parseLong(d.getString(r, c, "UTF-8"));
        return neg ? -v : v;
    }

    // Dates and timestamps are local times, made as a driver makes them
    // (the zone's rules, not the deprecated field constructors, which
    // normalise through a new calendar each time).
    static final java.time.ZoneId ZONE = java.time.ZoneId.systemDefault();

    static java.sql.Date date(Dataset d, int r, int c) {
        java.time.LocalDate ld = java.time.LocalDate.of(d.unit(r, c, 1), d.unit(r, c, 2), d.unit(r, c, 3));
        return new java.sql.Date(ld.atStartOfDay(ZONE).toInstant().toEpochMilli());
    }

    static java.sql.Timestamp timestamp(Dataset d, int r, int c) {
        java.time.LocalDateTime t = java.time.LocalDateTime.of(d.unit(r, c, 1), d.unit(r, c, 2), d.unit(r, c, 3),
                                                               d.unit(r, c, 4), d.unit(r, c, 5), d.unit(r, c, 6));
        java.sql.Timestamp ts = new java.sql.Timestamp(t.atZone(ZONE).toInstant().toEpochMilli());
        ts.setNanos(d.unit(r, c, 7));
        return ts;
    }

    // The same use of every value in both reads.
    static long touch(int id, long i8, double x, java.sql.Date dt, java.sql.Timestamp ts, String vc, String ch) {
        return id + i8 + (long) x + (dt != null ? dt.getDate() : 0) + (ts != null ? ts.getNanos() : 0)
               + (vc != null ? vc.length() : 0) + (ch != null ? ch.length() : 0);
    }

    static long pgjdbc(Connection c) throws Exception {
        sum = 0;
        long rows = 0;
        try (Statement s = c.createStatement()) {
            s.setFetchSize(0);
            try (ResultSet rs = s.executeQuery(SQL)) {
                while (rs.next()) {
                    sum += touch(rs.getInt(1), rs.getLong(2), rs.getDouble(3), rs.getDate(4), rs.getTimestamp(5),
                                 rs.getString(6), rs.getString(7));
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
            long a = 0, b = 0, ta = 0, tb = 0, ca = 0, cb = 0, sa = 0, sb = 0;
            for (int k = 0; k < 2; k++) {
                System.gc();
                long c0 = cpu.getCurrentThreadCpuTime();
                long t0 = System.nanoTime();
                if ((k == 0) == bridgeFirst) {
                    a = bridge(con);
                    ta = System.nanoTime() - t0;
                    ca = cpu.getCurrentThreadCpuTime() - c0;
                    sa = sum;
                } else {
                    b = pgjdbc(pg);
                    tb = System.nanoTime() - t0;
                    cb = cpu.getCurrentThreadCpuTime() - c0;
                    sb = sum;
                }
            }
            bridgeFirst = !bridgeFirst;
            sink += sa;
            // Both reads must have made the same values (the driver program
            // stops at this line).
            if (sa != sb) System.out.println("values differ: bridge " + sa + ", PostgreSQL JDBC " + sb);
            System.out.println("bridge " + ta / 1e6 + " " + a + " " + ca / 1e6 + " " + nativeNanos / 1e6 + " "
                               + executeNanos / 1e6 + " " + closeNanos / 1e6);
            System.out.println("pgjdbc " + tb / 1e6 + " " + b + " " + cb / 1e6);
            System.out.flush();
        }
        pg.close();
        CApi._endconnect(con);
        if (sink == 42) System.out.println();
    }
}
