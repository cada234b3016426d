package tarnvale.jdbc2;

/** The rows of an extended fetch and one status per row. */
public class Rowsetscrs {
    public Dataset ds;
    public int[] rowStatus;

    public Rowsetscrs() {}
}
