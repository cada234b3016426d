package tarnvale.jdbc2;

/** A driver operation failed; code is a row of the system error table. */
public class DRVException extends Exception {
    public final int code;

    public DRVException(int code) {
        super("driver error " + code);
        this.code = code;
    }

    public int getCode() { return code; }
}
