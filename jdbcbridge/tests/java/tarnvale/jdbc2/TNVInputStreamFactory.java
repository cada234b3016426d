package tarnvale.jdbc2;

/** A long value held back by the driver, to be read with get-data. */
public class TNVInputStreamFactory {
    public final int fetchType;
    public final int column;
    public final int row;

    public TNVInputStreamFactory(int fetchType, int column, int row) {
        this.fetchType = fetchType;
        this.column = column;
        this.row = row;
    }
}
