package tarnvale.jdbc2;

import java.io.UnsupportedEncodingException;
import java.nio.charset.StandardCharsets;

/**
 * Rows of cells in one byte array, row after row, each cell a flag byte (0
 * value, 0xFF NULL, 0xFE value at execution) and then the value in
 * big-endian 4-byte units; long values (fetch types 15, 16, 26) live in
 * longdata at column + nCols * row.
 *
 * Layout chosen here (the native side only reads it): the cells of a row
 * follow each other in column order without padding; a cell's size by
 * fetch type t and fetch length p (w = the data model's element width of
 * type t for p):
 *   0: 1;  1, 14: 1 + p;  2-9: 5;  10: 9;  11, 12: 13;  13: 29;
 *   15, 16, 26: 1;  17-25, 27: 1 + 4 + w (UTF-8 for the wide types takes at
 *   most 4 bytes a character, which is the data model's 4 bytes a character).
 * Toward the native side a column's C type is its fetch type, except that
 * long values travel in counted cells (15 as 20, 16 as 23, 26 as 27) of
 * send width w(C type, p); a character cell (1) sends p - 1 bytes, keeping
 * the data model's terminator, a binary one (14) p bytes. Type 24 counts
 * its send width in characters.
 */
public class Dataset {
    public boolean isRowStatusDataset;
    public short nCols;
    public int nRows;
    public boolean[] sendCols;
    public byte[] data;
    public Object[] longdata;
    public int row_width;
    public Coldesc[] cols;

    /** A test hook run after the constructor laid out a Dataset. */
    public static volatile java.util.function.Consumer<Dataset> afterLayout;

    public Dataset(int rows, Coldesc[] cols) {
        this.cols = cols;
        this.nCols = (short) cols.length;
        this.nRows = rows;
        int off = 0;
        for (Coldesc c : cols) {
            c.offset = off;
            off += cellSize(c.fetchType, c.fetchLength);
        }
        row_width = off;
        data = new byte[rows * row_width];
        longdata = new Object[rows * cols.length];
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols.length; c++)
                data[r * row_width + cols[c].offset] = (byte) 0xFF;
        java.util.function.Consumer<Dataset> hook = afterLayout;
        if (hook != null) hook.accept(this);
    }

    /** A row-status set of rows rows: one column, no data. */
    public static Dataset rowStatus(int rows) {
        Dataset d = new Dataset(rows, new Coldesc[] {new Coldesc(0, 1)});
        d.isRowStatusDataset = true;
        return d;
    }

    static int align(int t) {
        switch (t) {
            case 4: case 7: case 11: case 12: case 19: case 22: return 2;
            case 5: case 8: case 9: case 13: case 20: case 23: case 24: case 25: case 27: return 4;
            case 10: case 15: case 16: case 26: return 8;
            default: return 1;
        }
    }

    /** The data model's element width of type t for precision p. */
    public static int sizeCol(int t, int p) {
        long raw;
        switch (t) {
            case 0: raw = 1; break;
            case 1: case 14: raw = p; break;
            case 2: case 3: case 6: raw = 1; break;
            case 4: case 7: raw = 2; break;
            case 5: case 8: case 9: raw = 4; break;
            case 10: raw = 8; break;
            case 11: case 12: raw = 6; break;
            case 13: raw = 16; break;
            case 15: case 16: case 26: raw = 16; break;
            case 17: case 18: case 21: raw = p + 1L; break;
            case 19: case 22: raw = p + 2L; break;
            case 20: case 23: raw = p + 4L; break;
            case 24: raw = 4L * p; break;
            case 25: case 27: raw = 4L * p + 4; break;
            default: raw = p;
        }
        int a = align(t);
        return (int) ((raw + a - 1) / a * a);
    }

    public static int cellSize(int t, int p) {
        switch (t) {
            case 0: return 1;
            case 1: case 14: return 1 + p;
            case 10: return 9;
            case 11: case 12: return 13;
            case 13: return 29;
            case 15: case 16: case 26: return 1;
            default: return t >= 2 && t <= 9 ? 5 : 5 + sizeCol(t, p);
        }
    }

    public int get_nSendCols() {
        if (isRowStatusDataset) return 1;
        if (sendCols == null) return nCols;
        int n = 0;
        for (boolean b : sendCols) if (b) n++;
        return n;
    }

    public int get_Col_fetchType(int c) { return cols[c].fetchType; }

    public int get_Col_cType(int c) {
        switch (cols[c].fetchType) {
            case 15: return 20;
            case 16: return 23;
            case 26: return 27;
            default: return cols[c].fetchType;
        }
    }

    public int get_Col_send_width(int c) {
        int t = get_Col_cType(c);
        return t == 24 ? cols[c].fetchLength : sizeCol(t, cols[c].fetchLength);
    }

    public int get_Col_xdr_width(int c) {
        int t = cols[c].fetchType;
        if (t == 1) return cols[c].fetchLength - 1;
        return cols[c].fetchLength;
    }

    public int get_Col_offset(int c) { return cols[c].offset; }

    // ---- cell access ----

    int at(int r, int c) { return r * row_width + cols[c].offset; }

    static void put32(byte[] b, int p, int v) {
        b[p] = (byte) (v >>> 24); b[p + 1] = (byte) (v >>> 16); b[p + 2] = (byte) (v >>> 8); b[p + 3] = (byte) v;
    }

    static int get32(byte[] b, int p) {
        return (b[p] & 0xFF) << 24 | (b[p + 1] & 0xFF) << 16 | (b[p + 2] & 0xFF) << 8 | (b[p + 3] & 0xFF);
    }

    public boolean isNull(int r, int c) {
        int t = cols[c].fetchType;
        if (t == 15 || t == 16 || t == 26) return data[at(r, c)] != 0 || longdata[c + nCols * r] == null;
        return data[at(r, c)] != 0;
    }

    public int flag(int r, int c) { return data[at(r, c)] & 0xFF; }

    public void setNull(int r, int c) { data[at(r, c)] = (byte) 0xFF; longdata[c + nCols * r] = null; }

    public void setAtExec(int r, int c) { data[at(r, c)] = (byte) 0xFE; }

    public void setUnits(int r, int c, int... units) {
        int p = at(r, c);
        data[p] = 0;
        for (int k = 0; k < units.length; k++) put32(data, p + 1 + 4 * k, units[k]);
    }

    public int unit(int r, int c, int k) { return get32(data, at(r, c) + 1 + 4 * (k - 1)); }

    public void setInt(int r, int c, int v) { setUnits(r, c, v); }

    public int getInt(int r, int c) { return unit(r, c, 1); }

    public void setDouble(int r, int c, double v) {
        long bits = Double.doubleToRawLongBits(v);
        setUnits(r, c, (int) (bits >>> 32), (int) bits);
    }

    public double getDouble(int r, int c) {
        long bits = ((long) unit(r, c, 1) << 32) | (unit(r, c, 2) & 0xFFFFFFFFL);
        return Double.longBitsToDouble(bits);
    }

    public float getFloat(int r, int c) { return Float.intBitsToFloat(unit(r, c, 1)); }

    public void setBytes(int r, int c, byte[] v) {
        int t = cols[c].fetchType;
        int p = at(r, c);
        if (t == 15 || t == 16 || t == 26) {
            data[p] = 0;
            longdata[c + nCols * r] = v;
        } else if (t == 1 || t == 14) {
            data[p] = 0;
            java.util.Arrays.fill(data, p + 1, p + 1 + cols[c].fetchLength, (byte) 0);
            System.arraycopy(v, 0, data, p + 1, v.length);
        } else {
            data[p] = 0;
            put32(data, p + 1, v.length);
            System.arraycopy(v, 0, data, p + 5, v.length);
        }
    }

    public void setStream(int r, int c, TNVStreamSaver s) {
        data[at(r, c)] = 0;
        longdata[c + nCols * r] = s;
    }

    static boolean wide(int t) { return t == 24 || t == 25 || t == 26 || t == 27; }

    public void setString(int r, int c, String s, String enc) throws UnsupportedEncodingException {
        setBytes(r, c, wide(cols[c].fetchType) ? s.getBytes(StandardCharsets.UTF_8) : s.getBytes(enc));
    }

    public byte[] getBytes(int r, int c) {
        int t = cols[c].fetchType;
        int p = at(r, c);
        if (t == 15 || t == 16 || t == 26) {
            Object o = longdata[c + nCols * r];
            return o instanceof byte[] ? (byte[]) o : null;
        }
        if (t == 1 || t == 14) {
            int n = cols[c].fetchLength;
            if (t == 1) {
                int k = 0;
                while (k < n && data[p + 1 + k] != 0) k++;
                n = k;
            }
            return java.util.Arrays.copyOfRange(data, p + 1, p + 1 + n);
        }
        int n = get32(data, p + 1);
        return java.util.Arrays.copyOfRange(data, p + 5, p + 5 + n);
    }

    public String getString(int r, int c, String enc) throws UnsupportedEncodingException {
        int t = cols[c].fetchType;
        if (t == 17 || t == 18 || t == 19 || t == 20 || t == 24 || t == 25 || t == 27) {
            // Counted text straight from the row, without a copy of its bytes.
            int p = at(r, c);
            int n = get32(data, p + 1);
            return new String(data, p + 5, n, wide(t) ? StandardCharsets.UTF_8 : charset(enc));
        }
        if (t == 1 || t == 14) {
            // Fixed-room text straight from the row too: up to its terminator
            // (type 1) or its whole room (type 14).
            int p = at(r, c) + 1, n = cols[c].fetchLength;
            if (t == 1) {
                int k = 0;
                while (k < n && data[p + k] != 0) k++;
                n = k;
            }
            return new String(data, p, n, charset(enc));
        }
        byte[] b = getBytes(r, c);
        if (b == null) return null;
        return wide(t) ? new String(b, StandardCharsets.UTF_8) : new String(b, charset(enc));
    }

    private static volatile String lastName;
    private static volatile java.nio.charset.Charset lastSet;

    static java.nio.charset.Charset charset(String enc) throws UnsupportedEncodingException {
        if (enc.equals(lastName)) return lastSet;
        try {
            java.nio.charset.Charset cs = java.nio.charset.Charset.forName(enc);
            lastSet = cs;
            lastName = enc;
            return cs;
        } catch (IllegalArgumentException e) {
            throw new UnsupportedEncodingException(enc);
        }
    }
}
