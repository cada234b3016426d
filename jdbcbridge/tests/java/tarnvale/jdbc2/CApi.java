package tarnvale.jdbc2;

/**
 * The bridge's native methods. Handles are the bridge's own (connections
 * 0x1000nnnn, statements 0x2000nnnn); enc names the character set of every
 * string conversion of a call. Every method throws DRVException with a code
 * of the system error table when the operation fails.
 */
public final class CApi {
    static { System.loadLibrary("tnvjodbc2"); }

    private CApi() {}

    public static native int _connect(String domain, String database, String connectOptions, String serverOptions,
            String user, String password, int readOnly, String enc, String localString) throws DRVException;
    public static native void _endconnect(int connection) throws DRVException;
    public static native Object _getdrvparameter(int handle, int id, String enc) throws DRVException;
    public static native void _setdrvparameter(int handle, int id, Object value, String enc) throws DRVException;
    public static native ErrInfo _errinfo(int handle, String enc) throws DRVException;
    public static native int _cursor(int connection) throws DRVException;
    public static native void _endcursor(int statement) throws DRVException;
    public static native String _getcursorname(int statement, String enc) throws DRVException;
    public static native void _setcursorname(int statement, String name, String enc) throws DRVException;
    public static native void _prepare(int statement, String sql, String enc) throws DRVException;
    public static native void _parameters(int statement, Dataset params) throws DRVException;
    public static native void _execute(int statement) throws DRVException;
    public static native Coldesc[] _describecolumns(int statement, String enc) throws DRVException;
    public static native Coldesc[] _describeparams(int statement, String enc) throws DRVException;
    public static native String _nativesql(int connection, String sql, String enc) throws DRVException;
    public static native void _bind(int statement, Bindesc[] binds) throws DRVException;
    public static native Dataset _fetch(int statement, int rows, Coldesc[] columns) throws DRVException;
    public static native void _close(int statement) throws DRVException;
    public static native void _commit(int connection) throws DRVException;
    public static native void _rollback(int connection) throws DRVException;
    public static native void _moreresults(int statement) throws DRVException;
    public static native Xfetchres _extendedfetch(int statement, int row, Coldesc[] columns) throws DRVException;
    public static native short[] _setpos(int statement, int row, int operation, int lock, Dataset data,
            short[] values) throws DRVException;
    public static native Getdatares _getdata(int statement, int column, int row, int maxLength) throws DRVException;
    public static native void _columnprivileges(int statement, String catalog, String schema, String table,
            String column, String enc) throws DRVException;
    public static native void _columns(int statement, String catalog, String schema, String table, String column,
            String enc) throws DRVException;
    public static native void _foreignkeys(int statement, String pkCatalog, String pkSchema, String pkTable,
            String fkCatalog, String fkSchema, String fkTable, String enc) throws DRVException;
    public static native void _primarykeys(int statement, String catalog, String schema, String table, String enc)
            throws DRVException;
    public static native void _procedurecolumns(int statement, String catalog, String schema, String procedure,
            String column, String enc) throws DRVException;
    public static native void _procedures(int statement, String catalog, String schema, String procedure,
            String enc) throws DRVException;
    public static native void _specialcolumns(int statement, String catalog, String schema, String table,
            int identifierType, int scope, int nullable, String enc) throws DRVException;
    public static native void _statistics(int statement, String catalog, String schema, String table, int unique,
            int accuracy, String enc) throws DRVException;
    public static native void _tableprivileges(int statement, String catalog, String schema, String table,
            String enc) throws DRVException;
    public static native void _tables(int statement, String catalog, String schema, String table, String types,
            String enc) throws DRVException;
    public static native void _typeinfo(int statement, int sqlType) throws DRVException;
    public static native Xfetchres _extendedfetch2(int statement, int row, int fetchType, Coldesc[] columns)
            throws DRVException;
    public static native void _execute2(int statement, String sql, Dataset params, Bindesc[] binds, String enc)
            throws DRVException;
    public static native Executejres _executej(int statement, String sql, Dataset params, Bindesc[] binds,
            int rowSetSize, String enc) throws DRVException;
    public static native int _preparej(int connection, String sql, int concurrency, int cursorType, String enc)
            throws DRVException;
    public static native Dataset _fetchprocj(int statement, String enc) throws DRVException;
    public static native Xfetchres _extendedfetch2j(int statement, int row, int fetchType, Coldesc[] columns)
            throws DRVException;
    public static native Getdatares _getdataj(int statement, int column, int row, int maxLength)
            throws DRVException;
    public static native void _savepointj(int connection, int operation, String name, String enc)
            throws DRVException;
    /** Layout chosen here: the statement handle; the native side reads no argument. */
    public static native void _cancel(int statement);
}
