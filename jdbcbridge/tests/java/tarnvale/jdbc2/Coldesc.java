package tarnvale.jdbc2;

/**
 * One column or parameter description. The native side fills the fields and
 * calls init(); offset is the column's cell offset within a Dataset row,
 * set by the Dataset constructor.
 */
public class Coldesc {
    public String label, qualifierName, ownerName, tableName, columnName;
    public short dbType;
    public int sqlType;
    public int nullable;
    public int precision;
    public short scale;
    public int display;
    public int fetchType;
    public int fetchLength;
    public int offset;
    public boolean initialised;

    public Coldesc() {}

    /** A parameter description made on the Java side. */
    public Coldesc(int fetchType, int fetchLength) {
        this.fetchType = fetchType;
        this.fetchLength = fetchLength;
        this.label = "";
    }

    public void init() { initialised = true; }
}
