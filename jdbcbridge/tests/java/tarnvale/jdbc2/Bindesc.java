package tarnvale.jdbc2;

/** A parameter binding: SQL type, C type, precision, scale, direction (usage). */
public class Bindesc {
    public int sqlType;
    public int cType;
    public int precision;
    public short scale;
    public short usage;

    public Bindesc() {}

    public Bindesc(int sqlType, int cType, int precision, int scale, int usage) {
        this.sqlType = sqlType;
        this.cType = cType;
        this.precision = precision;
        this.scale = (short) scale;
        this.usage = (short) usage;
    }
}
