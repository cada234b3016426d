package tarnvale.jdbc2;

/**
 * A column attribute (layout chosen here: the native record's column,
 * attribute number, value kind and value; no native method builds it yet).
 */
public class ColAttrib {
    public short column;
    public short attr;
    public short kind;
    public Object value;

    public ColAttrib() {}
}
