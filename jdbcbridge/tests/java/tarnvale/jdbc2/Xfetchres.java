package tarnvale.jdbc2;

/** Result of an extended fetch: the row set, rows fetched, result-set size. */
public class Xfetchres {
    public Rowsetscrs pRowSet;
    public int crow;
    public int RsltSetSize;

    public Xfetchres() {}
}
