package tarnvale.jdbc2;

/** One part of a long value: its C type, what remains, the bytes. */
public class Getdatares {
    public int CType;
    public int cbRemaining;
    public byte[] RcvBuff;

    public Getdatares() {}
}
