package tarnvale.jdbc2;

/** Result of a prepare-bind-execute-describe call. */
public class Executejres {
    public int sts;
    public int rowSetSize;
    public int rowsProcessed;
    public Coldesc[] colDesc;
    public Coldesc[] parDesc;

    public Executejres() {}
}
