package tarnvale.jdbc2;

/** The queued messages of a handle. */
public class ErrInfo {
    public int nativeError;
    public String[] messages;

    public ErrInfo() {}
}
