// The 44 native methods of tarnvale/jdbc2/CApi: each validates its handle,
// converts its Java arguments, calls one driver operation through the
// cursor library's table in front of the ODBC back end, converts the result
// back and throws tarnvale/jdbc2/DRVException when the operation fails.
//
// No C++ exception leaves a native method: each body runs inside guarded(),
// which turns anything thrown into a DRVException (16 for memory, 15
// otherwise). A Java exception already pending always wins over a code.
#include "jdbcbridge/jcapi.h"

#include <jni.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "datamodel/errtable.h"
#include "drv_odbc/drv_odbc.h"
#include "foundation/tnvsecret.h"
#include "jdbcbridge/jconv.h"
#include "tnvnet/dbsvcall.h"

namespace tnv::jdbc {

// Carries calls from Java to the driver table and their results back, from many threads at once. A
// typical call converts its Java arguments, takes a counted use of the record behind its handle
// (StmtUse or ConnUse), then the transaction gate (Gate) where it applies, then the driver locks
// (Spl), and usually gives all of this back before it builds Java objects. Ending a record first
// waits until the other uses of it are gone, so none is freed under a running call. _connect has
// to come first, since it sets up the registries and loads the driver table that the other methods
// test for.
HandleRegistry JDBC_CONN_handles{};
HandleRegistry JDBC_STMT_handles{};
DBI drv{};
// 1 until JConnect has read the driver's flags. When it is 0, Spl also takes jdbc_spl and Gate
// becomes active.
std::atomic<int> bThreadSafeAgent{1};
// Serializes driver calls when the back end is not thread-safe. JConnect holds it around DRV_Init
// in any case.
std::mutex jdbc_spl;
// Held by one connection for the length of its transaction. It may be released on another thread
// than the one that took it, which a std::mutex does not allow.
TransGate jdbc_trn;
// The driver handle of the connection that holds jdbc_trn, or 0 when none does.
std::atomic<handle_t> currTrans{0};
// Guards the use counts and ending flags of the records. It is held only for bookkeeping and never
// across a driver call.
std::mutex jdbc_life;
// Signalled when a use is given back and when the end of a connection succeeds or fails. Waiters
// test their condition again after each wake-up.
std::condition_variable jdbc_life_cv;

namespace {

std::once_flag initOnce;

// The connection parameter that JConnect switches on for a new connection, and that
// _setdrvparameter watches for in order to mirror its value in the record.
constexpr uint32_t ID_AUTOCOMMIT = 0x22030000;

// A driver parameter buffer: zero-filled before each call and its last
// byte forced to NUL after it, whatever the driver wrote.
template <size_t N>
struct Buffer {
    char b[N];
    Buffer() { std::memset(b, 0, N); }
    // For Buffer<64> this is b[63], so at most 63 bytes of text remain and reading the string
    // cannot run off the end.
    void seal() { b[N - 1] = 0; }
};

// Around a driver call: jdbc_spl when the back end is not thread-safe, and
// the calls lock of the connection the call runs on (none while a
// connection is being made, which no other thread can reach yet).
struct Spl {
    // What the constructor decided. The destructor goes by this and not by bThreadSafeAgent, which
    // another _connect may set in between.
    bool held;
    std::recursive_mutex *calls;
    explicit Spl(std::recursive_mutex *c = nullptr) : held(!bThreadSafeAgent.load()), calls(c)
    {
        // The order is fixed, jdbc_spl before the connection's calls lock, and the destructor goes
        // the other way. Two threads taking them in opposite orders could block each other.
        if (held)
            jdbc_spl.lock();
        if (calls)
            calls->lock();
    }
    ~Spl()
    {
        if (calls)
            calls->unlock();
        if (held)
            jdbc_spl.unlock();
    }
    Spl(const Spl &) = delete;
    Spl &operator=(const Spl &) = delete;
};

// The record behind a Java handle, or null when the registry does not know it. The pointer lasts
// only as long as jdbc_life is held or a use is counted, because an ending thread frees the record
// after that.
JdbcConnection *conn_of(jint h) { return static_cast<JdbcConnection *>(HandleValidate(&JDBC_CONN_handles, static_cast<handle_t>(h))); }
JdbcStatement *stmt_of(jint h) { return static_cast<JdbcStatement *>(HandleValidate(&JDBC_STMT_handles, static_cast<handle_t>(h))); }

int32_t autocommit_of(handle_t jconn)
{
    // The 1 for a missing connection makes Gate's destructor give the gate back. With 0 it would
    // be kept for a commit that can no longer come.
    auto *c = static_cast<JdbcConnection *>(HandleValidate(&JDBC_CONN_handles, jconn));
    // A connection ended under its statements holds no transaction.
    return c ? c->autocommit.load() : 1;
}

// The transaction gate of a gate method, for the driver connection conn.
struct Gate {
    // The driver's handle, compared with currTrans. jconn is the Java handle of the same
    // connection, through which the autocommit setting is looked up.
    handle_t conn;
    handle_t jconn;
    bool active;
    Gate(handle_t c, handle_t jc) : conn(c), jconn(jc), active(!bThreadSafeAgent.load())
    {
        // A connection that already holds the gate passes straight through. With autocommit off,
        // the first gated call on connection 5 locks the gate and sets currTrans to 5, later calls
        // on 5 find it equal and go on, and a call on connection 6 waits here until 5 commits,
        // rolls back or ends.
        if (active && currTrans.load() != conn) {
            jdbc_trn.lock();
            currTrans = conn;
        }
    }
    ~Gate()
    {
        // With autocommit on, each gated call is a transaction of its own and the gate is opened
        // again here. With autocommit off it stays taken after the call, for end_transaction to
        // release.
        if (active && currTrans.load() == conn && autocommit_of(jconn) != 0) {
            currTrans = 0;
            jdbc_trn.unlock();
        }
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
};

// Ends a transaction's hold of the gate (commit, rollback, end of the
// connection), on whichever thread that happens.
void end_transaction(const JdbcConnection *c)
{
    // With autocommit on, Gate has released the lock already. The comparison with currTrans keeps
    // a connection from opening a gate that another one holds, as when it commits without having
    // run a gated call.
    if (!bThreadSafeAgent.load() && currTrans.load() == c->connection && c->autocommit.load() == 0) {
        currTrans = 0;
        jdbc_trn.unlock();
    }
}

// Null until a _connect has loaded the driver, which is why stmt_or_throw and conn_or_throw test
// it along with the handle.
DrvOps *ops() { return drv.ops; }

// Runs body and returns its result, or fallback once an exception has been turned into a pending
// Java one. Java discards the value in that case. Native methods without a result pass 0 and
// return 0 from the body, so that R is int.
template <typename R, typename F>
R guarded(JNIEnv *env, R fallback, F &&body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        throwDRVException(env, TNV_ERR_MEMORY);
    } catch (...) {
        throwDRVException(env, TNV_ERR_GENERAL);
    }
    return fallback;
}

// The code of a failed call, unless a Java exception is pending already.
void fail(JNIEnv *env, int code) { throwDRVException(env, code); }

// A heap Dataset converted from a Java one, for the driver to take.
int heap_dataset(JNIEnv *env, jobject jds, Dataset **out, jint *cells = nullptr)
{
    *out = nullptr;
    // No Java set is not an error: the result is TNV_OK with a null *out, which the driver gets as
    // "no parameters".
    if (!jds)
        return TNV_OK;
    auto *ds = static_cast<Dataset *>(j_alloc(1, sizeof(Dataset)));
    if (!ds)
        return TNV_ERR_MEMORY;
    // On failure only the block itself is freed, so this relies on the conversion leaving nothing
    // allocated inside it.
    int rc = jDataset2CDataset(env, jds, ds);
    if (rc != TNV_OK) {
        std::free(ds);
        return rc;
    }
    // The row count as the Java object states it. _setpos asks for it because it addresses cells
    // by row number.
    if (cells) {
        jint n = 0;
        J_GetIntFld(env, jds, nullptr, "nRows", &n);
        *cells = n;
    }
    *out = ds;
    return TNV_OK;
}

// Accepts null, so callers need not remember whether a set was converted. The contents go first,
// then the block that heap_dataset allocated.
void free_heap_dataset(Dataset *ds)
{
    if (!ds)
        return;
    Dataset_Done(ds);
    std::free(ds);
}

// A Bindesc[] as records; a null or empty array gives none.
int bind_records(JNIEnv *env, jobjectArray jbinds, Bindesc **out, uint16_t *count)
{
    *out = nullptr;
    *count = 0;
    if (!jbinds)
        return TNV_OK;
    jsize n = env->GetArrayLength(jbinds);
    if (n <= 0)
        return TNV_OK;
    // The count goes to the driver in 16 bits. 65536 entries would wrap to 0 and the binds would
    // silently vanish, so more than 65535 are refused.
    if (n > 65535)
        return TNV_ERR_GENERAL;
    auto *b = static_cast<Bindesc *>(j_alloc(static_cast<size_t>(n), sizeof(Bindesc)));
    if (!b)
        return TNV_ERR_MEMORY;
    int rc = jBindesc2cBindesc(env, jbinds, b, n);
    if (rc != TNV_OK) {
        FreeBindesc(b);
        return rc;
    }
    *out = b;
    *count = static_cast<uint16_t>(n);
    return TNV_OK;
}

// Converted strings freed at scope end.
struct CStr {
    char *s = nullptr;
    // Selects secret_free for the release. It is set for the password and for the connect options,
    // which are handled as carefully as the password.
    bool secret = false;
    CStr() = default;
    explicit CStr(char *p, bool sec = false) : s(p), secret(sec) {}
    ~CStr()
    {
        if (secret)
            secret_free(s);
        else
            std::free(s);
    }
    CStr(const CStr &) = delete;
    CStr &operator=(const CStr &) = delete;
};

// Keeps null as null, for the one field of the connect record where null is a valid value. The
// other fields fall back to a text, so that null after strdup can only mean that memory ran out.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// The connect sequence.
int JConnect(JdbcConnection *jc, const char *domain, const char *database, const char *connectOptions,
             const char *serverOptions, const char *user, const char *password, jint readOnly, const char *local)
{
    {
        // Locked whatever bThreadSafeAgent says, since that flag is only known after DRV_Init and
        // several threads may make their first connection together.
        std::lock_guard<std::mutex> l(jdbc_spl);
        if (DRV_Init(&drv) != 0 || !drv.ops)
            return TNV_ERR_DSN_NOT_FOUND;
#ifdef TNV_JDBC_SERIAL_BACKEND
        // The test build stands for a back end that is not thread-safe.
        drv.flags &= ~DBI_MULTITHREAD;
#endif
        bThreadSafeAgent = (drv.flags & DBI_MULTITHREAD) ? 1 : 0;
    }
    DrvOps *o = drv.ops;
    // Tested before anything is opened, so that the clean-up paths below can call EndConnect and
    // EndServer without checking their slots again.
    if (!o->Server || !o->Connect || !o->SetDrvParameter || !o->EndServer || !o->EndConnect)
        return TNV_ERR_NOT_CAPABLE;

    const char *dom = domain ? domain : "Default";
    Server srv{const_cast<char *>(""), const_cast<char *>(dom)};
    handle_t server = 0;
    int rc;
    {
        Spl s;
        rc = o->Server(&srv, &server);
    }
    if (rc != TNV_OK)
        return rc;

    // The record owns heap copies (the back end may replace a field); the
    // password copy is wiped when the record is released.
    Connect c{};
    c.host = strdup("");
    c.serveropts = strdup(serverOptions ? serverOptions : "");
    c.domain = strdup(dom);
    c.database = strdup(database ? database : "Default");
    // A second copy of the same name and not the same pointer, because each field is freed on its
    // own.
    c.resolved = strdup(database ? database : "Default");
    c.connectopts = strdup(connectOptions ? connectOptions : "");
    c.readonly = readOnly != 0;
    c.user = strdup(user ? user : "");
    c.password = strdup(password ? password : "");
    c.client = 0;
    c.string = strdup("");
    c.reserved = 0;
    c.local = dup_or_null(local);
    // One test after all the copies is enough: the record started out zeroed, so Connect_Done can
    // release it half filled. c.local is left out of the test, as null is valid there.
    if (!c.host || !c.serveropts || !c.domain || !c.database || !c.resolved || !c.connectopts || !c.user ||
        !c.password || !c.string) {
        Connect_Done(&c);
        Spl s;
        o->EndServer(server);
        return TNV_ERR_MEMORY;
    }
    // An empty user or password means none: ODBC drivers take an empty
    // password as a password.
    if (!*c.user) {
        std::free(c.user);
        c.user = nullptr;
    }
    if (!*c.password) {
        secret_free(c.password);
        c.password = nullptr;
    }
    handle_t connection = 0;
    {
        Spl s;
        rc = o->Connect(server, &c, &connection);
    }
    // Released before rc is looked at, so that the password copy goes away on success and failure
    // alike.
    Connect_Done(&c);
    if (rc != TNV_OK) {
        // Each failure from here on undoes the earlier steps in reverse, the connection before the
        // server. Otherwise the driver would keep handles that no Java handle leads to.
        Spl s;
        o->EndServer(server);
        return rc;
    }
    // Set explicitly so that the driver's state agrees with the autocommit value of 1 that
    // _connect stores in the new record.
    int32_t on = 1;
    {
        Spl s;
        rc = o->SetDrvParameter(connection, ID_AUTOCOMMIT, &on);
    }
    if (rc != TNV_OK) {
        Spl s;
        o->EndConnect(connection);
        o->EndServer(server);
        return rc;
    }
    // Filled in only when everything has succeeded, so a failed connect leaves nothing in the
    // record to be ended.
    jc->server = server;
    jc->connection = connection;
    return TNV_OK;
}

// A use of a connection record for the length of a call.
class ConnUse {
public:
    ConnUse() = default;
    explicit ConnUse(jint h)
    {
        // The handle is looked up again after each wait, because the record may be gone by then.
        // If the other thread's end succeeded, conn_of gives null and this use is empty; if it
        // failed, ending is false again and the use goes ahead.
        std::unique_lock<std::mutex> l(jdbc_life);
        for (;;) {
            c_ = conn_of(h);
            if (!c_ || !c_->ending)
                break;
            jdbc_life_cv.wait(l);
        }
        // Counted while jdbc_life is still held, so _endconnect either sees this use and waits for
        // it or has set ending before the lookup.
        if (c_)
            c_->uses++;
    }
    // The source is emptied, so that one count is given back once and not by both objects.
    ConnUse(ConnUse &&o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    ConnUse &operator=(ConnUse &&o) noexcept
    {
        if (this != &o) {
            release();
            c_ = o.c_;
            o.c_ = nullptr;
        }
        return *this;
    }
    ConnUse(const ConnUse &) = delete;
    ConnUse &operator=(const ConnUse &) = delete;
    ~ConnUse() { release(); }
    void release()
    {
        // Makes a second release harmless. Methods release early and the destructor then runs all
        // the same.
        if (!c_)
            return;
        {
            std::lock_guard<std::mutex> l(jdbc_life);
            c_->uses--;
        }
        // As soon as the count has dropped, an ending thread may free the record, so nothing from
        // here on looks into it.
        jdbc_life_cv.notify_all();
        c_ = nullptr;
    }
    JdbcConnection *operator->() const { return c_; }
    JdbcConnection *get() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }

private:
    JdbcConnection *c_ = nullptr;
};

// A use of a statement record (and of its connection while that is
// registered) for the length of a call; busy: the statement's one call.
class StmtUse {
public:
    StmtUse() = default;
    explicit StmtUse(jint h, bool busy = true)
    {
        {
            std::unique_lock<std::mutex> l(jdbc_life);
            for (;;) {
                st_ = stmt_of(h);
                if (!st_)
                    return;
                // The connection is found through its Java handle on every call. It may be null,
                // since a statement record outlives a connection ended before it; the statement
                // can still be used and ended.
                c_ = conn_of(static_cast<jint>(st_->jconnection));
                if (!c_ || !c_->ending)
                    break;
                jdbc_life_cv.wait(l);
            }
            st_->uses++;
            if (c_)
                c_->uses++;
        }
        // Taken after jdbc_life has been dropped. Waiting here for a long call with jdbc_life held
        // would stop every other method, and also the running call, which needs jdbc_life to give
        // its use back. The count taken above keeps the record alive during the wait.
        if (busy) {
            st_->busy.lock();
            locked_ = true;
        }
    }
    // The busy lock moves along with the use: the target unlocks it and the emptied source does
    // not.
    StmtUse(StmtUse &&o) noexcept : st_(o.st_), c_(o.c_), locked_(o.locked_)
    {
        o.st_ = nullptr;
        o.c_ = nullptr;
        o.locked_ = false;
    }
    StmtUse &operator=(StmtUse &&o) noexcept
    {
        if (this != &o) {
            release();
            st_ = o.st_;
            c_ = o.c_;
            locked_ = o.locked_;
            o.st_ = nullptr;
            o.c_ = nullptr;
            o.locked_ = false;
        }
        return *this;
    }
    StmtUse(const StmtUse &) = delete;
    StmtUse &operator=(const StmtUse &) = delete;
    ~StmtUse() { release(); }
    // Gives the record back, once the driver is done with it (before Java
    // result objects are built, which may run Java code).
    void release()
    {
        if (!st_)
            return;
        // Unlocked before the count drops. Afterwards the thread in _endcursor may destroy the
        // record and the mutex inside it.
        if (locked_)
            st_->busy.unlock();
        {
            std::lock_guard<std::mutex> l(jdbc_life);
            st_->uses--;
            if (c_)
                c_->uses--;
        }
        jdbc_life_cv.notify_all();
        st_ = nullptr;
        c_ = nullptr;
        locked_ = false;
    }
    JdbcStatement *operator->() const { return st_; }
    JdbcStatement *get() const { return st_; }
    JdbcConnection *conn() const { return c_; }
    explicit operator bool() const { return st_ != nullptr; }

private:
    JdbcStatement *st_ = nullptr;
    JdbcConnection *c_ = nullptr;
    bool locked_ = false;
};

// The calls lock of a call's connection (none for a statement whose
// connection has ended: its driver calls only fail).
std::recursive_mutex *calls_of(const StmtUse &s) { return s.conn() ? &s.conn()->calls : nullptr; }
std::recursive_mutex *calls_of(const ConnUse &c) { return c ? &c->calls : nullptr; }

// A statement method's frame: the record in use, or 21 thrown.
StmtUse stmt_or_throw(JNIEnv *env, jint h)
{
    // The use is returned with the busy lock held, so calls on one statement run one after
    // another. An empty use tells the caller that the exception has been thrown and that it only
    // has to return.
    StmtUse st(h);
    if (!st || !ops()) {
        fail(env, TNV_ERR_INVALID_ARG);
        return StmtUse();
    }
    return st;
}

ConnUse conn_or_throw(JNIEnv *env, jint h)
{
    ConnUse c(h);
    if (!c || !ops()) {
        fail(env, TNV_ERR_INVALID_ARG);
        return ConnUse();
    }
    return c;
}

// A slot the table leaves empty answers "Driver not capable".
template <typename Fn, typename... A>
int call(Fn fn, A... args)
{
    if (!fn)
        return TNV_ERR_NOT_CAPABLE;
    return fn(args...);
}

// The methods that take only a statement handle.
template <typename Fn>
void stmt_simple(JNIEnv *env, jint h, bool gated, Fn pick)
{
    StmtUse st = stmt_or_throw(env, h);
    if (!st)
        return;
    int rc;
    {
        // Declared before Spl, so it is taken first and released last. A thread that waited for
        // the gate while holding jdbc_spl would shut out the commit that opens the gate, and both
        // would hang. The optional takes no gate for methods that do not ask for it.
        std::optional<Gate> g;
        if (gated)
            g.emplace(st->connection, st->jconnection);
        Spl s(calls_of(st));
        rc = pick(ops(), st->cursor);
    }
    if (rc != TNV_OK)
        fail(env, rc);
}

jobjectArray descriptions(JNIEnv *env, jint h, jstring enc, bool params)
{
    StmtUse st = stmt_or_throw(env, h);
    if (!st)
        return nullptr;
    uint16_t n = 0;
    Coldesc *d = nullptr;
    int rc;
    {
        Spl s(calls_of(st));
        rc = params ? call(ops()->DescribeParams, st->cursor, &n, &d) : call(ops()->DescribeColumns, st->cursor, &n, &d);
    }
    // The descriptions are in a block of their own, so the record can go back before the Java
    // objects are made.
    st.release();
    jobjectArray out = nullptr;
    // No columns or parameters is an ordinary answer: Java gets null and no exception. A null from
    // the conversion is a failure.
    if (rc == TNV_OK && n > 0 && d) {
        out = cColdesc2jColdesc(env, d, n, enc);
        if (!out)
            rc = TNV_ERR_GENERAL;
    }
    FreeColdesc(d, n);
    if (rc != TNV_OK)
        fail(env, rc);
    return rc == TNV_OK ? out : nullptr;
}

// The three forms of extended fetch.
enum class XKind { Plain, Two, TwoJ };

jobject xfetch(JNIEnv *env, jint h, jint row, jint fetchType, jobjectArray cols, XKind kind)
{
    StmtUse st = stmt_or_throw(env, h);
    if (!st)
        return nullptr;
    RowSet *rs = nullptr;
    int32_t fetched = 0, size = 0;
    int rc;
    {
        Gate g(st->connection, st->jconnection);
        Spl s(calls_of(st));
        // Plain has no use for the fetch type, and _extendedfetch passes 0. The three kinds differ
        // only in the slot called and in this argument.
        auto ft = static_cast<uint16_t>(fetchType);
        switch (kind) {
        case XKind::Plain: rc = call(ops()->ExtendedFetch, st->cursor, &rs, row, &fetched, &size); break;
        case XKind::Two: rc = call(ops()->ExtendedFetch2, st->cursor, &rs, row, &fetched, &size, ft); break;
        default: rc = call(ops()->ExtendedFetch2J, st->cursor, &rs, row, &fetched, &size, ft); break;
        }
    }
    st.release();
    jobject out = nullptr;
    if (rc == TNV_OK) {
        out = createXfetchres(env, fetched, size, rs, cols);
        if (!out)
            rc = TNV_ERR_GENERAL;
    }
    // The row set was made by the driver for this call and is destroyed on every path once the
    // Java result has its values.
    RS_Destroy(&rs);
    if (rc != TNV_OK)
        fail(env, rc);
    return out;
}

jobject getdata(JNIEnv *env, jint h, jint column, jint row, jint maxLength, bool javaForm)
{
    StmtUse st = stmt_or_throw(env, h);
    if (!st)
        return nullptr;
    // The driver hands back a heap block, which is freed below after createGetdatares has used it,
    // or after a failure, when it may still be null.
    void *buf = nullptr;
    uint32_t len = 0;
    ctype_t type = 0;
    int32_t remaining = 0;
    int rc;
    {
        Spl s(calls_of(st));
        rc = javaForm ? call(ops()->GetDataJ, st->cursor, column, row, static_cast<uint32_t>(maxLength), &buf, &len,
                             &type, &remaining)
                      : call(ops()->GetData, st->cursor, column, row, static_cast<uint32_t>(maxLength), &buf, &len,
                             &type, &remaining);
    }
    st.release();
    jobject out = nullptr;
    if (rc == TNV_OK) {
        out = createGetdatares(env, buf, len, type, remaining);
        if (!out)
            rc = TNV_ERR_GENERAL;
    }
    std::free(buf);
    if (rc != TNV_OK)
        fail(env, rc);
    return out;
}

// Catalog methods: strings converted (null gives the empty string) into
// the record's string fields; afterwards the fields are freed as the record
// holds them, since the back end frees and clears an empty catalog or
// schema string itself.
template <typename Op>
void catalog(JNIEnv *env, jint h, jstring enc, std::initializer_list<jstring> strings,
             std::initializer_list<char **> fields, Op op)
{
    // Sets each field to null after freeing it, so that running it again does no harm.
    auto freeAll = [&] {
        for (char **f : fields) {
            std::free(*f);
            *f = nullptr;
        }
    };
    // The n-th string goes into the n-th field, so the two lists must have the same length and
    // order. With more strings than fields the iterator would run past the end.
    auto f = fields.begin();
    for (jstring s : strings) {
        char *p = createCStrFromJString(env, enc, s);
        if (!p) {
            // Fields that were not reached yet are still null, because callers pass a zeroed
            // record, and so this frees exactly the strings converted so far.
            freeAll();
            fail(env, TNV_ERR_GENERAL);
            return;
        }
        **f++ = p;
    }
    StmtUse st = stmt_or_throw(env, h);
    if (!st) {
        freeAll();
        return;
    }
    int rc;
    {
        Gate g(st->connection, st->jconnection);
        Spl s(calls_of(st));
        rc = op(ops(), st->cursor);
    }
    // The driver reads the strings through the record during the call, so they are freed after it,
    // whether or not it succeeded.
    freeAll();
    if (rc != TNV_OK)
        fail(env, rc);
}

}  // namespace

void InitJDBC()
{
    // The registries get different tags, which tell the handles of connections and statements
    // apart. _errinfo depends on that, since it takes either kind and tries one registry after the
    // other.
    HandleInit(&JDBC_CONN_handles, HANDLE_TAG_JAVA_CONNECTION);
    HandleInit(&JDBC_STMT_handles, HANDLE_TAG_JAVA_STATEMENT);
    HandleSpinlocking(&JDBC_CONN_handles);
    HandleSpinlocking(&JDBC_STMT_handles);
}

}  // namespace tnv::jdbc

using namespace tnv;
using namespace tnv::jdbc;

// In JNI names "_1" stands for an underscore, so TNV_JNI(jint, connect) defines the Java method
// _connect of tarnvale.jdbc2.CApi. The JVM finds the function by this exact name, so renaming one
// breaks the link to its Java declaration.
#define TNV_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_tarnvale_jdbc2_CApi__1##name

TNV_JNI(jint, connect)(JNIEnv *env, jclass, jstring domain, jstring database, jstring connectOptions,
                       jstring serverOptions, jstring user, jstring password, jint readOnly, jstring enc,
                       jstring localString)
{
    return guarded(env, jint{0}, [&]() -> jint {
        // The registries are set up by the first connection, and other threads connecting at that
        // moment wait until this is done.
        std::call_once(initOnce, InitJDBC);
        // Domain, server options and the local string travel in the
        // platform's default character set (no enc); the others in enc.
        CStr dom(createCStrFromJString0(env, nullptr, domain));
        CStr srvo(createCStrFromJStringDef(env, serverOptions));
        CStr local(createCStrFromJString0(env, nullptr, localString));
        CStr db(createCStrFromJString0(env, enc, database));
        CStr opts(createCStrFromJString0(env, enc, connectOptions), true);
        CStr usr(createCStrFromJString0(env, enc, user));
        CStr pwd(password ? createSecretFromJString(env, enc, password) : nullptr, true);
        // A null result counts as an error only if the Java string was not null, since most
        // arguments are optional. Server options are tested without that condition, because their
        // conversion has to yield a text even for null.
        if (ExceptionCheck(env) || (domain && !dom.s) || !srvo.s || (database && !db.s) || (connectOptions && !opts.s) ||
            (user && !usr.s) || (password && !pwd.s) || (localString && !local.s)) {
            fail(env, TNV_ERR_GENERAL);
            return 0;
        }
        auto *jc = static_cast<JdbcConnection *>(j_alloc(1, sizeof(JdbcConnection)));
        if (!jc)
            return 0;
        // The record contains mutexes and an atomic, which need construction. As the memory comes
        // from j_alloc, the record is later destroyed by an explicit destructor call and freed
        // with free(), not with delete.
        new (jc) JdbcConnection{};
        // A null domain passes the empty domain, not the default one.
        int rc = JConnect(jc, dom.s ? dom.s : "", db.s, opts.s, srvo.s, usr.s, pwd.s, readOnly, local.s);
        if (rc == TNV_OK) {
            // Set before the handle is registered, since other threads can reach the record from
            // then on.
            jc->autocommit = 1;
            handle_t h = 0;
            if (HandleRegister(&JDBC_CONN_handles, &h, jc) == TNV_OK)
                return static_cast<jint>(h);
            // The driver connection exists but Java will never have a handle for it, so it is
            // ended here, the connection before its server.
            Spl s;
            drv.ops->EndConnect(jc->connection);
            drv.ops->EndServer(jc->server);
            rc = TNV_ERR_MEMORY;
        }
        jc->~JdbcConnection();
        std::free(jc);
        fail(env, rc);
        return 0;
    });
}

TNV_JNI(void, endconnect)(JNIEnv *env, jclass, jint connection)
{
    guarded(env, 0, [&] {
        // The back end drops the connection's cursors with it: the calls
        // running on the connection or its statements finish first, and
        // new ones wait for the outcome.
        JdbcConnection *c = nullptr;
        {
            std::unique_lock<std::mutex> l(jdbc_life);
            for (;;) {
                // If another thread is already ending this connection, its outcome decides: after
                // a success the handle is unknown and this call throws, after a failure this call
                // tries in its turn.
                c = ops() ? conn_of(connection) : nullptr;
                if (!c || !c->ending)
                    break;
                jdbc_life_cv.wait(l);
            }
            if (!c) {
                // jdbc_life is released before the call into the JVM, so that other methods are
                // not held up while the exception is made.
                l.unlock();
                fail(env, TNV_ERR_INVALID_ARG);
                return 0;
            }
            // Set before the wait. New uses are held back from here on, so the count can only
            // fall; otherwise steady traffic on other threads could keep it above 0 forever.
            c->ending = true;
            jdbc_life_cv.wait(l, [c] { return c->uses == 0; });
        }
        int rc, rc2;
        {
            Spl s(&c->calls);
            rc = drv.ops->EndConnect(c->connection);
            rc2 = rc == TNV_OK ? drv.ops->EndServer(c->server) : TNV_OK;
        }
        if (rc != TNV_OK || rc2 != TNV_OK) {
            {
                std::lock_guard<std::mutex> l(jdbc_life);
                // Lets the calls that were held back go on. Without this and the notify they would
                // wait forever.
                c->ending = false;
            }
            jdbc_life_cv.notify_all();
            fail(env, rc != TNV_OK ? rc : rc2);
            return 0;
        }
        // An uncommitted transaction ends with its connection. If the gate stayed taken, every
        // gated call of the other connections would block. It has to happen while the record still
        // exists, as its fields are read.
        end_transaction(c);
        {
            std::lock_guard<std::mutex> l(jdbc_life);
            // Threads woken after this look the handle up again and find nothing. Only then is the
            // record destroyed, when no use is left and no new one can begin.
            HandleUnregister(&JDBC_CONN_handles, static_cast<handle_t>(connection));
        }
        jdbc_life_cv.notify_all();
        c->~JdbcConnection();
        std::memset(static_cast<void *>(c), 0, sizeof *c);
        std::free(c);
        return 0;
    });
}

namespace {

// The driver handle a parameter identifier's class names; 0 with 21
// thrown for another class or an unknown handle.
handle_t param_target(JNIEnv *env, jint h, uint32_t id, ConnUse *conn, StmtUse *stmt)
{
    // The use is moved into the caller's ConnUse or StmtUse, which has to live as long as the
    // returned driver handle is in use. The class bits of the identifier decide which of the two
    // is filled.
    uint32_t cls = DrvParamClass(id);
    if (cls == DRVPARAM_CLASS_CONNECTION) {
        *conn = conn_or_throw(env, h);
        return *conn ? (*conn)->connection : 0;
    }
    if (cls == DRVPARAM_CLASS_CURSOR) {
        *stmt = stmt_or_throw(env, h);
        return *stmt ? (*stmt)->cursor : 0;
    }
    fail(env, TNV_ERR_INVALID_ARG);
    return 0;
}

}  // namespace

TNV_JNI(jobject, getdrvparameter)(JNIEnv *env, jclass, jint handle, jint id, jstring enc)
{
    return guarded(env, jobject{nullptr}, [&]() -> jobject {
        auto uid = static_cast<uint32_t>(id);
        uint32_t kind = DrvParamKind(uid);
        ConnUse c;
        StmtUse st;
        handle_t target = param_target(env, handle, uid, &c, &st);
        if (!target)
            return nullptr;
        if (kind != DRVPARAM_KIND_TEXT && kind != DRVPARAM_KIND_INTEGER) {
            fail(env, TNV_ERR_INVALID_ARG);
            return nullptr;
        }
        // The size passed to the driver matches this buffer. Being zeroed, it yields an empty text
        // or 0 if the driver writes nothing.
        Buffer<256> buf;
        int rc;
        {
            Spl s(calls_of(st));
            rc = call(ops()->GetDrvParameter, target, uid, static_cast<void *>(buf.b), int32_t{256},
                      static_cast<int16_t *>(nullptr));
        }
        st.release();
        c.release();
        buf.seal();
        if (rc != TNV_OK) {
            fail(env, rc);
            return nullptr;
        }
        jobject out;
        if (kind == DRVPARAM_KIND_TEXT) {
            out = createJStringFromCBuf(env, enc, buf.b, sizeof buf.b);
        } else {
            int32_t v;
            // Copied bytewise, since a char array need not be aligned for a 32-bit integer.
            std::memcpy(&v, buf.b, 4);
            out = newInteger(env, v);
        }
        if (!out)
            fail(env, TNV_ERR_GENERAL);
        return out;
    });
}

TNV_JNI(void, setdrvparameter)(JNIEnv *env, jclass, jint handle, jint id, jobject value, jstring enc)
{
    guarded(env, 0, [&] {
        auto uid = static_cast<uint32_t>(id);
        uint32_t kind = DrvParamKind(uid);
        uint32_t cls = DrvParamClass(uid);
        // Decides whether the value is worth converting. An unknown identifier is still refused
        // only after param_target, so that it takes the same path through the handle check.
        bool known = (cls == DRVPARAM_CLASS_CONNECTION || cls == DRVPARAM_CLASS_CURSOR) &&
                     (kind == DRVPARAM_KIND_TEXT || kind == DRVPARAM_KIND_INTEGER);
        // The value is converted before the handle is taken, as every
        // argument that does not depend on it: its conversion runs Java
        // code (intValue of whatever object came), which may call again.
        bool isString = false;
        if (known && kind == DRVPARAM_KIND_TEXT) {
            // JNI does not check the cast to jstring: string functions called on, say, an Integer
            // object are undefined. Anything that is not a String leaves text.s null and is
            // refused below.
            jclass sc = env->FindClass("java/lang/String");
            isString = sc && value && env->IsInstanceOf(value, sc);
            if (sc)
                env->DeleteLocalRef(sc);
        }
        CStr text(isString ? createCStrFromJString0(env, enc, static_cast<jstring>(value)) : nullptr);
        jint v = 0;
        // A text parameter needs a String and an integer parameter a non-null object whose
        // intValue succeeds. A null value is refused for both kinds.
        if (known && ((kind == DRVPARAM_KIND_TEXT && !text.s) ||
                      (kind == DRVPARAM_KIND_INTEGER &&
                       (!value || J_CallIntMethod(env, value, nullptr, "intValue", "()I", &v) != TNV_OK)))) {
            fail(env, TNV_ERR_GENERAL);
            return 0;
        }
        ConnUse c;
        StmtUse st;
        handle_t target = param_target(env, handle, uid, &c, &st);
        if (!target)
            return 0;
        if (!known) {
            fail(env, TNV_ERR_INVALID_ARG);
            return 0;
        }
        int rc;
        if (kind == DRVPARAM_KIND_TEXT) {
            Spl s(c ? calls_of(c) : calls_of(st));
            rc = call(ops()->SetDrvParameter, target, uid, static_cast<void *>(text.s));
        } else {
            // Gate and end_transaction decide by this copy and do not ask the driver, so a change
            // has to be mirrored here.
            if (c && uid == ID_AUTOCOMMIT)
                c->autocommit = v;
            int32_t iv = v;
            Spl s(c ? calls_of(c) : calls_of(st));
            rc = call(ops()->SetDrvParameter, target, uid, static_cast<void *>(&iv));
        }
        if (rc != TNV_OK)
            fail(env, rc);
        return 0;
    });
}

TNV_JNI(jobject, errinfo)(JNIEnv *env, jclass, jint handle, jstring enc)
{
    return guarded(env, jobject{nullptr}, [&]() -> jobject {
        handle_t target = 0;
        // Java passes one handle of either kind. It is tried as a connection first and as a
        // statement only if that finds nothing, and a statement use also waits for that
        // statement's running call.
        ConnUse c(handle);
        StmtUse st;
        if (c)
            target = c->connection;
        else if ((st = StmtUse(handle)))
            target = st->cursor;
        if (!target || !ops()) {
            fail(env, TNV_ERR_INVALID_ARG);
            return nullptr;
        }
        ErrInfo e{};
        jobject out = nullptr;
        int rc;
        {
            Spl s(c ? calls_of(c) : calls_of(st));
            rc = call(ops()->ErrInfo, target, &e);
            if (rc == TNV_OK) {
                out = createErrInfo(env, &e, enc);
                if (!out)
                    rc = TNV_ERR_GENERAL;
            }
        }
        ErrInfo_Done(&e);
        if (rc != TNV_OK)
            fail(env, rc);
        return out;
    });
}

namespace {

jint new_statement(JNIEnv *env, jint connection, const char *sql, bool prepareJ, jint concurrency, jint cursorType)
{
    auto *st = static_cast<JdbcStatement *>(j_alloc(1, sizeof(JdbcStatement)));
    if (!st)
        return 0;
    // The record is made before the driver is asked, so a shortage of memory leaves no driver
    // cursor behind. Every later failure has to destroy and free it.
    new (st) JdbcStatement{};
    ConnUse c = conn_or_throw(env, connection);
    if (!c) {
        st->~JdbcStatement();
        std::free(st);
        return 0;
    }
    handle_t cursor = 0;
    int rc;
    {
        Spl s(calls_of(c));
        // PrepareJ creates a cursor with the statement already prepared and with the wanted
        // concurrency and type. The plain form creates an empty one for a later _prepare and
        // ignores sql.
        rc = prepareJ ? call(ops()->PrepareJ, c->connection, sql, int32_t{concurrency}, int32_t{cursorType}, &cursor)
                      : call(ops()->Cursor, c->connection, &cursor);
    }
    if (rc == TNV_OK) {
        st->cursor = cursor;
        st->connection = c->connection;
        // The Java handle is kept and not a pointer to the connection record, because the
        // connection may be ended and freed before this statement.
        st->jconnection = static_cast<handle_t>(connection);
        handle_t h = 0;
        int reg;
        {
            // Registered under jdbc_life, the lock under which StmtUse looks statements up. After
            // success the registry leads to the record, and _endcursor frees it.
            std::lock_guard<std::mutex> l(jdbc_life);
            reg = HandleRegister(&JDBC_STMT_handles, &h, st);
        }
        if (reg == TNV_OK)
            return static_cast<jint>(h);
        // Without a Java handle nobody could end the driver cursor later, so it is ended here.
        Spl s(calls_of(c));
        ops()->EndCursor(cursor);
        rc = TNV_ERR_MEMORY;
    }
    st->~JdbcStatement();
    std::free(st);
    fail(env, rc);
    return 0;
}

}  // namespace

TNV_JNI(jint, cursor)(JNIEnv *env, jclass, jint connection)
{
    return guarded(env, jint{0}, [&] { return new_statement(env, connection, nullptr, false, 0, 0); });
}

TNV_JNI(void, endcursor)(JNIEnv *env, jclass, jint statement)
{
    guarded(env, 0, [&] {
        // A use without the statement's busy lock: the other calls holding
        // or awaiting it finish before the statement ends. The Java handle
        // goes at once, whatever the driver answers.
        StmtUse use(statement, false);
        if (!use || !ops()) {
            fail(env, TNV_ERR_INVALID_ARG);
            return 0;
        }
        JdbcStatement *st = use.get();
        {
            std::unique_lock<std::mutex> l(jdbc_life);
            if (stmt_of(statement) != st) {  // another thread ended it first
                // release() takes jdbc_life itself, so the lock must be dropped first. Giving this
                // use back is also what lets the other ending thread, which waits for the count,
                // go on.
                l.unlock();
                use.release();
                fail(env, TNV_ERR_INVALID_ARG);
                return 0;
            }
            // Once the handle is gone no new call can find the statement, so the count below can
            // only fall.
            HandleUnregister(&JDBC_STMT_handles, static_cast<handle_t>(statement));
            // The 1 is this method's own use. With an _execute still running the count is 2, and
            // the wait ends when that call releases its use.
            jdbc_life_cv.wait(l, [st] { return st->uses == 1; });
        }
        int rc;
        {
            Spl s(calls_of(use));
            rc = call(ops()->EndCursor, st->cursor);
        }
        // The use points into the record and lowers its count, so it must go before the record is
        // destroyed.
        use.release();
        st->~JdbcStatement();
        std::free(st);
        if (rc != TNV_OK)
            fail(env, rc);
        return 0;
    });
}

TNV_JNI(jstring, getcursorname)(JNIEnv *env, jclass, jint statement, jstring enc)
{
    return guarded(env, jstring{nullptr}, [&]() -> jstring {
        StmtUse st = stmt_or_throw(env, statement);
        if (!st)
            return nullptr;
        // Room for a name of 63 bytes and its NUL. From a full length of 64 on, the call fails as
        // truncated.
        Buffer<64> buf;
        int16_t full = 0;
        int rc;
        {
            Spl s(calls_of(st));
            rc = call(ops()->GetCursorName, st->cursor, buf.b, int32_t{64}, &full);
        }
        st.release();
        buf.seal();
        // A name longer than the buffer would come back cut, a name of no
        // cursor: say so instead.
        if (rc == TNV_OK && full >= 64)
            rc = TNV_ERR_STRING_TRUNCATED;
        if (rc != TNV_OK) {
            fail(env, rc);
            return nullptr;
        }
        jstring out = createJStringFromCBuf(env, enc, buf.b, sizeof buf.b);
        if (!out)
            fail(env, TNV_ERR_GENERAL);
        return out;
    });
}

namespace {

// The methods that pass one converted text (a null string gives "").
template <typename Fn>
void with_text(JNIEnv *env, jint h, jstring text, jstring enc, bool statementHandle, Fn call_it)
{
    // Converted before any handle is taken, so no record is held while the JVM works. A null
    // result can only be a failure here, as a null Java string comes back as the empty one.
    CStr t(createCStrFromJString(env, enc, text));
    if (!t.s) {
        fail(env, TNV_ERR_GENERAL);
        return;
    }
    handle_t target;
    StmtUse st;
    ConnUse c;
    // One of st and c is filled, depending on the kind of handle, and keeps its record alive until
    // the method returns. target is the driver handle taken from it.
    if (statementHandle) {
        st = stmt_or_throw(env, h);
        if (!st)
            return;
        target = st->cursor;
    } else {
        c = conn_or_throw(env, h);
        if (!c)
            return;
        target = c->connection;
    }
    int rc;
    {
        Spl s(calls_of(c));
        rc = call_it(ops(), target, t.s);
    }
    if (rc != TNV_OK)
        fail(env, rc);
}

}  // namespace

TNV_JNI(void, setcursorname)(JNIEnv *env, jclass, jint statement, jstring name, jstring enc)
{
    guarded(env, 0, [&] {
        with_text(env, statement, name, enc, true,
                  [](DrvOps *o, handle_t h, const char *t) { return call(o->SetCursorName, h, t); });
        return 0;
    });
}

TNV_JNI(void, prepare)(JNIEnv *env, jclass, jint statement, jstring sql, jstring enc)
{
    guarded(env, 0, [&] {
        with_text(env, statement, sql, enc, true,
                  [](DrvOps *o, handle_t h, const char *t) { return call(o->Prepare, h, t); });
        return 0;
    });
}

TNV_JNI(void, savepointj)(JNIEnv *env, jclass, jint connection, jint operation, jstring name, jstring enc)
{
    guarded(env, 0, [&] {
        // Savepoints belong to the connection, so h is a driver connection here. The operation
        // code goes to the driver as Java gave it.
        with_text(env, connection, name, enc, false, [operation](DrvOps *o, handle_t h, const char *t) {
            return call(o->SavepointJ, h, savePntCmd_t{operation}, t);
        });
        return 0;
    });
}

TNV_JNI(void, parameters)(JNIEnv *env, jclass, jint statement, jobject params)
{
    guarded(env, 0, [&] {
        Dataset *ds = nullptr;
        int rc = heap_dataset(env, params, &ds);
        if (rc != TNV_OK) {
            fail(env, rc);
            return 0;
        }
        StmtUse st = stmt_or_throw(env, statement);
        if (!st) {
            free_heap_dataset(ds);
            return 0;
        }
        // Tested here instead of through call(), because ownership depends on it: with an empty
        // slot the set is still ours and must be freed, while after a call to Parameters it
        // belongs to the driver even if that call failed.
        if (!ops()->Parameters) {
            free_heap_dataset(ds);
            fail(env, TNV_ERR_NOT_CAPABLE);
            return 0;
        }
        {
            Spl s(calls_of(st));
            rc = ops()->Parameters(st->cursor, ds);  // the driver takes ds
        }
        if (rc != TNV_OK)
            fail(env, rc);
        return 0;
    });
}

TNV_JNI(void, execute)(JNIEnv *env, jclass, jint statement)
{
    guarded(env, 0, [&] {
        // Gated: with autocommit off, this is typically the call that takes the gate and leaves it
        // taken until the commit or rollback.
        stmt_simple(env, statement, true, [](DrvOps *o, handle_t h) { return call(o->Execute, h); });
        return 0;
    });
}

TNV_JNI(void, close)(JNIEnv *env, jclass, jint statement)
{
    guarded(env, 0, [&] {
        // Closes the driver's cursor only. The Java handle and its record stay usable until
        // _endcursor.
        stmt_simple(env, statement, false, [](DrvOps *o, handle_t h) { return call(o->Close, h); });
        return 0;
    });
}

TNV_JNI(void, moreresults)(JNIEnv *env, jclass, jint statement)
{
    guarded(env, 0, [&] {
        stmt_simple(env, statement, false, [](DrvOps *o, handle_t h) { return call(o->MoreResults, h); });
        return 0;
    });
}

TNV_JNI(void, typeinfo)(JNIEnv *env, jclass, jint statement, jint sqlType)
{
    guarded(env, 0, [&] {
        // The type code is narrowed to the 16 bits the driver takes. The call is gated like the
        // catalog methods.
        stmt_simple(env, statement, true, [sqlType](DrvOps *o, handle_t h) {
            return call(o->DDTypeInfo, h, static_cast<int16_t>(sqlType));
        });
        return 0;
    });
}

TNV_JNI(jobjectArray, describecolumns)(JNIEnv *env, jclass, jint statement, jstring enc)
{
    return guarded(env, jobjectArray{nullptr}, [&] { return descriptions(env, statement, enc, false); });
}

TNV_JNI(jobjectArray, describeparams)(JNIEnv *env, jclass, jint statement, jstring enc)
{
    return guarded(env, jobjectArray{nullptr}, [&] { return descriptions(env, statement, enc, true); });
}

TNV_JNI(jstring, nativesql)(JNIEnv *env, jclass, jint connection, jstring sql, jstring enc)
{
    return guarded(env, jstring{nullptr}, [&]() -> jstring {
        CStr t(createCStrFromJString(env, enc, sql));
        if (!t.s) {
            fail(env, TNV_ERR_GENERAL);
            return nullptr;
        }
        ConnUse c = conn_or_throw(env, connection);
        if (!c)
            return nullptr;
        std::vector<char> buf(4096, 0);
        int16_t full = 0;
        int rc;
        {
            Spl s(calls_of(c));
            rc = call(ops()->NativeSQL, c->connection, t.s, buf.data(), int32_t{4096}, &full);
        }
        c.release();
        // Ends the text inside the buffer, so the strlen below is bounded. An answer of 4094 bytes
        // passes; one of 4095 is refused even if it is complete, because it cannot be told from
        // one that was cut.
        buf[4095] = 0;
        // A statement cut to the buffer would run as another statement: an
        // answer that fills the buffer (some drivers report only what they
        // copied) is reported truncated instead.
        if (rc == TNV_OK && (full >= 4095 || std::strlen(buf.data()) >= 4095))
            rc = TNV_ERR_STRING_TRUNCATED;
        if (rc != TNV_OK) {
            fail(env, rc);
            return nullptr;
        }
        jstring out = createJStringFromCBuf(env, enc, buf.data(), buf.size());
        if (!out)
            fail(env, TNV_ERR_GENERAL);
        return out;
    });
}

TNV_JNI(void, bind)(JNIEnv *env, jclass, jint statement, jobjectArray binds)
{
    guarded(env, 0, [&] {
        Bindesc *b = nullptr;
        uint16_t n = 0;
        int rc = bind_records(env, binds, &b, &n);
        if (rc != TNV_OK) {
            fail(env, rc);
            return 0;
        }
        StmtUse st = stmt_or_throw(env, statement);
        if (st) {
            {
                Spl s(calls_of(st));
                rc = call(ops()->Bind, st->cursor, n, b);
            }
            if (rc != TNV_OK)
                fail(env, rc);
        }
        // The bind records stay ours, unlike the set given to Parameters, and are freed here for a
        // bad handle, a failed call and a success alike.
        FreeBindesc(b);
        return 0;
    });
}

TNV_JNI(jobject, fetch)(JNIEnv *env, jclass, jint statement, jint rows, jobjectArray columns)
{
    return guarded(env, jobject{nullptr}, [&]() -> jobject {
        StmtUse st = stmt_or_throw(env, statement);
        if (!st)
            return nullptr;
        // The driver's row count is 16-bit: a count outside it would wrap
        // (65536 to 0, an empty answer while rows remain), so it is refused.
        if (rows < 0 || rows > 65535) {
            fail(env, TNV_ERR_INVALID_ARG);
            return nullptr;
        }
        Dataset ds{};
        int rc;
        {
            Spl s(calls_of(st));
            rc = call(ops()->Fetch, st->cursor, static_cast<uint16_t>(rows), &ds);
        }
        st.release();
        jobject out = nullptr;
        // A set without rows or columns gives null and no exception, so the Java side must tell
        // the end of the rows from a failure by the missing exception.
        if (rc == TNV_OK && ds.ncols > 0 && ds.nrows > 0) {
            out = cDataset2jDataset(env, &ds, columns);
            if (!out)
                rc = TNV_ERR_GENERAL;
        }
        Dataset_Done(&ds);
        if (rc != TNV_OK)
            fail(env, rc);
        return out;
    });
}

namespace {

void end_tx(JNIEnv *env, jint connection, bool commit)
{
    ConnUse c = conn_or_throw(env, connection);
    if (!c)
        return;
    int rc;
    {
        // No gate is taken here. A connection with an open transaction holds it already, and
        // waiting for it on behalf of a connection without one would make an empty commit block on
        // someone else's transaction.
        Spl s(calls_of(c));
        rc = commit ? call(ops()->Commit, c->connection) : call(ops()->Rollback, c->connection);
    }
    // Comes after the driver call, so that the next connection in line does not start its work
    // before this transaction has been dealt with.
    end_transaction(c.get());
    if (rc != TNV_OK)
        fail(env, rc);
}

}  // namespace

TNV_JNI(void, commit)(JNIEnv *env, jclass, jint connection)
{
    guarded(env, 0, [&] {
        end_tx(env, connection, true);
        return 0;
    });
}

TNV_JNI(void, rollback)(JNIEnv *env, jclass, jint connection)
{
    guarded(env, 0, [&] {
        end_tx(env, connection, false);
        return 0;
    });
}

TNV_JNI(jobject, extendedfetch)(JNIEnv *env, jclass, jint statement, jint row, jobjectArray columns)
{
    return guarded(env, jobject{nullptr}, [&] { return xfetch(env, statement, row, 0, columns, XKind::Plain); });
}

TNV_JNI(jobject, extendedfetch2)(JNIEnv *env, jclass, jint statement, jint row, jint fetchType, jobjectArray columns)
{
    return guarded(env, jobject{nullptr}, [&] { return xfetch(env, statement, row, fetchType, columns, XKind::Two); });
}

TNV_JNI(jobject, extendedfetch2j)(JNIEnv *env, jclass, jint statement, jint row, jint fetchType, jobjectArray columns)
{
    return guarded(env, jobject{nullptr}, [&] { return xfetch(env, statement, row, fetchType, columns, XKind::TwoJ); });
}

TNV_JNI(jshortArray, setpos)(JNIEnv *env, jclass, jint statement, jint row, jint operation, jint lock, jobject data,
                             jshortArray values)
{
    return guarded(env, jshortArray{nullptr}, [&]() -> jshortArray {
        Dataset *ds = nullptr;
        jint cells = 0;
        int rc = heap_dataset(env, data, &ds, &cells);
        if (rc != TNV_OK) {
            fail(env, rc);
            return nullptr;
        }
        // Positioned operations address the cells by row number: the set
        // says how many rows of cells it holds.
        if (ds && cells > 0)
            ds->nrows = ds->nrows_alloc = cells;
        uint16_t *cols = nullptr;
        if (values) {
            jsize n = env->GetArrayLength(values);
            // The driver reads one column number for each column of the
            // values, whatever the Java array's length: the entries a short
            // array lacks are 0, a column number the driver refuses.
            jsize room = ds && ds->ncols > n ? ds->ncols : n;
            // For a set of 5 columns and a Java array of 3 entries this makes 5 numbers, the last
            // two 0. At least one element is allocated, so that an empty array is not mistaken for
            // a failed allocation.
            cols = static_cast<uint16_t *>(j_alloc(static_cast<size_t>(room > 0 ? room : 1), sizeof(uint16_t)));
            if (!cols) {
                free_heap_dataset(ds);
                return nullptr;
            }
            env->GetShortArrayRegion(values, 0, n, reinterpret_cast<jshort *>(cols));
        }
        StmtUse st = stmt_or_throw(env, statement);
        // Last point at which ds and cols are still ours to free. If the handle was bad, its
        // exception is already pending, so only the empty slot needs a code of its own.
        if (!st || !ops()->SetPos) {
            free_heap_dataset(ds);
            std::free(cols);
            if (st)
                fail(env, TNV_ERR_NOT_CAPABLE);
            return nullptr;
        }
        uint16_t *status = nullptr;
        int32_t count = 0;
        {
            Gate g(st->connection, st->jconnection);
            Spl s(calls_of(st));
            // The driver takes ds and cols.
            rc = ops()->SetPos(st->cursor, row, static_cast<uint16_t>(operation), static_cast<uint16_t>(lock), &status,
                               &count, ds, cols);
        }
        st.release();
        jshortArray out = nullptr;
        if (rc == TNV_OK) {
            // The driver's row count sets the length, with a negative count taken as 0. If there
            // are no status values the array keeps the zeros it is created with.
            out = env->NewShortArray(count > 0 ? count : 0);
            if (!out) {
                // The JVM leaves its own OutOfMemoryError pending, and a pending exception wins
                // over a code. It is cleared so that Java gets the DRVException for memory
                // instead.
                env->ExceptionClear();
                rc = TNV_ERR_MEMORY;
            } else if (count > 0 && status) {
                env->SetShortArrayRegion(out, 0, count, reinterpret_cast<const jshort *>(status));
            }
        }
        // The status array was allocated by the driver for this call, so it is released here on
        // success and failure.
        std::free(status);
        if (rc != TNV_OK)
            fail(env, rc);
        return out;
    });
}

TNV_JNI(jobject, getdata)(JNIEnv *env, jclass, jint statement, jint column, jint row, jint maxLength)
{
    return guarded(env, jobject{nullptr}, [&] { return getdata(env, statement, column, row, maxLength, false); });
}

TNV_JNI(jobject, getdataj)(JNIEnv *env, jclass, jint statement, jint column, jint row, jint maxLength)
{
    return guarded(env, jobject{nullptr}, [&] { return getdata(env, statement, column, row, maxLength, true); });
}

TNV_JNI(void, columnprivileges)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema,
                                jstring table, jstring column, jstring enc)
{
    guarded(env, 0, [&] {
        // Zeroed, which catalog() relies on when a conversion fails halfway. The lambda holds a
        // reference to the record and so sees the strings that catalog() fills in before it calls
        // the driver.
        DDColumnPrivileges r{};
        catalog(env, statement, enc, {catalogName, schema, table, column}, {&r.catalog, &r.schema, &r.table, &r.column},
                [&r](DrvOps *o, handle_t h) { return call(o->DDColumnPrivileges, h, &r); });
        return 0;
    });
}

TNV_JNI(void, columns)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema, jstring table,
                       jstring column, jstring enc)
{
    guarded(env, 0, [&] {
        DDColumns r{};
        catalog(env, statement, enc, {catalogName, schema, table, column}, {&r.catalog, &r.schema, &r.table, &r.column},
                [&r](DrvOps *o, handle_t h) { return call(o->DDColumns, h, &r); });
        return 0;
    });
}

TNV_JNI(void, foreignkeys)(JNIEnv *env, jclass, jint statement, jstring pkCatalog, jstring pkSchema, jstring pkTable,
                           jstring fkCatalog, jstring fkSchema, jstring fkTable, jstring enc)
{
    guarded(env, 0, [&] {
        DDForeignKeys r{};
        // The order has to match in both lists: the three names of the primary key's table, then
        // the three of the foreign key's. Swapping the halves would search the relation in the
        // wrong direction.
        catalog(env, statement, enc, {pkCatalog, pkSchema, pkTable, fkCatalog, fkSchema, fkTable}, {&r.pkcatalog, &r.pkschema, &r.pktable, &r.fkcatalog, &r.fkschema, &r.fktable},
                [&r](DrvOps *o, handle_t h) { return call(o->DDForeignKeys, h, &r); });
        return 0;
    });
}

TNV_JNI(void, primarykeys)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema, jstring table,
                           jstring enc)
{
    guarded(env, 0, [&] {
        DDPrimaryKeys r{};
        catalog(env, statement, enc, {catalogName, schema, table}, {&r.catalog, &r.schema, &r.table},
                [&r](DrvOps *o, handle_t h) { return call(o->DDPrimaryKeys, h, &r); });
        return 0;
    });
}

TNV_JNI(void, procedurecolumns)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema,
                                jstring procedure, jstring column, jstring enc)
{
    guarded(env, 0, [&] {
        DDProcedureColumns r{};
        catalog(env, statement, enc, {catalogName, schema, procedure, column}, {&r.catalog, &r.schema, &r.procedure, &r.column},
                [&r](DrvOps *o, handle_t h) { return call(o->DDProcedureColumns, h, &r); });
        return 0;
    });
}

TNV_JNI(void, procedures)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema,
                          jstring procedure, jstring enc)
{
    guarded(env, 0, [&] {
        DDProcedures r{};
        catalog(env, statement, enc, {catalogName, schema, procedure}, {&r.catalog, &r.schema, &r.procedure},
                [&r](DrvOps *o, handle_t h) { return call(o->DDProcedures, h, &r); });
        return 0;
    });
}

TNV_JNI(void, specialcolumns)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema,
                              jstring table, jint identifierType, jint scope, jint nullable, jstring enc)
{
    guarded(env, 0, [&] {
        DDSpecialColumns r{};
        // These numbers are set before catalog(), because the driver call happens inside it. Each
        // is narrowed to the 16 bits of its field.
        r.identifier = static_cast<uint16_t>(identifierType);
        r.scope = static_cast<uint16_t>(scope);
        r.nullable = static_cast<uint16_t>(nullable);
        catalog(env, statement, enc, {catalogName, schema, table}, {&r.catalog, &r.schema, &r.table},
                [&r](DrvOps *o, handle_t h) { return call(o->DDSpecialColumns, h, &r); });
        return 0;
    });
}

TNV_JNI(void, statistics)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema, jstring table,
                          jint unique, jint accuracy, jstring enc)
{
    guarded(env, 0, [&] {
        DDStatistics r{};
        // As with the special columns, the two options must be in the record before catalog()
        // makes the driver call.
        r.unique = static_cast<uint16_t>(unique);
        r.accuracy = static_cast<uint16_t>(accuracy);
        catalog(env, statement, enc, {catalogName, schema, table}, {&r.catalog, &r.schema, &r.table},
                [&r](DrvOps *o, handle_t h) { return call(o->DDStatistics, h, &r); });
        return 0;
    });
}

TNV_JNI(void, tableprivileges)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema,
                               jstring table, jstring enc)
{
    guarded(env, 0, [&] {
        DDTablePrivileges r{};
        catalog(env, statement, enc, {catalogName, schema, table}, {&r.catalog, &r.schema, &r.table},
                [&r](DrvOps *o, handle_t h) { return call(o->DDTablePrivileges, h, &r); });
        return 0;
    });
}

TNV_JNI(void, tables)(JNIEnv *env, jclass, jint statement, jstring catalogName, jstring schema, jstring table,
                      jstring types, jstring enc)
{
    guarded(env, 0, [&] {
        DDTables r{};
        // The fourth text is the list of table types and not a column name. A null argument and an
        // empty string look the same to the driver, here as in the other catalog methods.
        catalog(env, statement, enc, {catalogName, schema, table, types}, {&r.catalog, &r.schema, &r.table, &r.types},
                [&r](DrvOps *o, handle_t h) { return call(o->DDTables, h, &r); });
        return 0;
    });
}

namespace {

// Execute2 and ExecuteJ: binds, then the parameter set, then the text (a
// null text runs the statement prepared before).
struct ExecArgs {
    Bindesc *binds = nullptr;
    uint16_t nbinds = 0;
    // Set to null by the caller when the driver takes the set, so that the destructor does not
    // free it a second time.
    Dataset *ds = nullptr;
    char *sql = nullptr;
    // Covers every way out, the early returns included. FreeBindesc and free_heap_dataset are also
    // reached with null when an argument was absent or handed over.
    ~ExecArgs()
    {
        FreeBindesc(binds);
        free_heap_dataset(ds);
        std::free(sql);
    }
};

bool exec_args(JNIEnv *env, ExecArgs *a, jstring sql, jobject params, jobjectArray binds, jstring enc)
{
    // Each step runs only if the one before succeeded. What was converted before a failure stays
    // in *a, and its destructor frees it when the caller returns.
    int rc = bind_records(env, binds, &a->binds, &a->nbinds);
    if (rc == TNV_OK)
        rc = heap_dataset(env, params, &a->ds);
    // A null sql is left null on purpose, as it selects the prepared statement. Only a text that
    // was given and could not be converted is an error.
    if (rc == TNV_OK && sql && !(a->sql = createCStrFromJString0(env, enc, sql)))
        rc = TNV_ERR_GENERAL;
    if (rc != TNV_OK) {
        fail(env, rc);
        return false;
    }
    return true;
}

}  // namespace

TNV_JNI(void, execute2)(JNIEnv *env, jclass, jint statement, jstring sql, jobject params, jobjectArray binds,
                        jstring enc)
{
    guarded(env, 0, [&] {
        ExecArgs a;
        if (!exec_args(env, &a, sql, params, binds, enc))
            return 0;
        StmtUse st = stmt_or_throw(env, statement);
        if (!st)
            return 0;
        // Tested while a.ds still belongs to ExecArgs, so that a missing slot leaves the set to
        // the destructor.
        if (!ops()->Execute2) {
            fail(env, TNV_ERR_NOT_CAPABLE);
            return 0;
        }
        int rc;
        {
            Gate g(st->connection, st->jconnection);
            Spl s(calls_of(st));
            Dataset *ds = a.ds;
            // Cleared before the call and not after it, so that an exception thrown inside cannot
            // lead to a double free. The text and the binds stay ours.
            a.ds = nullptr;  // the driver takes it
            rc = ops()->Execute2(st->cursor, a.sql, ds, a.nbinds, a.binds);
        }
        if (rc != TNV_OK)
            fail(env, rc);
        return 0;
    });
}

TNV_JNI(jobject, executej)(JNIEnv *env, jclass, jint statement, jstring sql, jobject params, jobjectArray binds,
                           jint rowSetSize, jstring enc)
{
    return guarded(env, jobject{nullptr}, [&]() -> jobject {
        ExecArgs a;
        if (!exec_args(env, &a, sql, params, binds, enc))
            return nullptr;
        StmtUse st = stmt_or_throw(env, statement);
        if (!st)
            return nullptr;
        if (!ops()->ExecuteJ) {
            fail(env, TNV_ERR_NOT_CAPABLE);
            return nullptr;
        }
        // Goes in as the requested row set size and comes back as the driver leaves it; that value
        // is what the result object reports to Java.
        int32_t rss = rowSetSize, processed = 0;
        uint16_t ncols = 0, npars = 0;
        Coldesc *cols = nullptr, *pars = nullptr;
        int rc;
        {
            Gate g(st->connection, st->jconnection);
            Spl s(calls_of(st));
            Dataset *ds = a.ds;
            a.ds = nullptr;  // the driver takes it
            rc = ops()->ExecuteJ(st->cursor, a.sql, ds, a.nbinds, a.binds, &rss, &ncols, &cols, &npars, &pars,
                                 &processed);
        }
        st.release();
        jobject out = nullptr;
        // Waiting output parameters are not a failure: the code travels to Java as the status in
        // the result object, and rc is reset so that no exception is thrown.
        if (rc == TNV_OK || rc == TNV_ERR_OUTPUT_PARAMS) {
            int sts = rc;
            rc = TNV_OK;
            jobjectArray jc = ncols && cols ? cColdesc2jColdesc(env, cols, ncols, enc) : nullptr;
            jobjectArray jp = npars && pars ? cColdesc2jColdesc(env, pars, npars, enc) : nullptr;
            // A null array is an error only if there were descriptions to convert. A statement
            // without columns or parameters passes null on to the result object.
            if ((ncols && cols && !jc) || (npars && pars && !jp))
                rc = TNV_ERR_GENERAL;
            if (rc == TNV_OK && !(out = createExecutejres(env, sts, rss, processed, jc, jp)))
                rc = TNV_ERR_GENERAL;
            // The result object has its own references to the arrays by now, so the local ones can
            // be dropped early.
            if (jc)
                env->DeleteLocalRef(jc);
            if (jp)
                env->DeleteLocalRef(jp);
        }
        // The descriptions are heap arrays from the driver and are freed on every path, including
        // the one where the call failed.
        FreeColdesc(cols, ncols);
        FreeColdesc(pars, npars);
        if (rc != TNV_OK)
            fail(env, rc);
        return out;
    });
}

TNV_JNI(jint, preparej)(JNIEnv *env, jclass, jint connection, jstring sql, jint concurrency, jint cursorType,
                        jstring enc)
{
    return guarded(env, jint{0}, [&]() -> jint {
        // A null sql stays null and is passed on to PrepareJ. Only a text that was given and could
        // not be converted is refused here.
        CStr t(createCStrFromJString0(env, enc, sql));
        if (sql && !t.s) {
            fail(env, TNV_ERR_GENERAL);
            return 0;
        }
        return new_statement(env, connection, t.s, true, concurrency, cursorType);
    });
}

TNV_JNI(jobject, fetchprocj)(JNIEnv *env, jclass, jint statement, jstring enc)
{
    return guarded(env, jobject{nullptr}, [&]() -> jobject {
        StmtUse st = stmt_or_throw(env, statement);
        if (!st)
            return nullptr;
        uint16_t n = 0;
        Coldesc *d = nullptr;
        Dataset ds{};
        int rc;
        {
            Spl s(calls_of(st));
            rc = call(ops()->FetchProcJ, st->cursor, &n, &d, &ds);
        }
        st.release();
        jobject out = nullptr;
        if (rc == TNV_OK && n && d) {
            // The descriptions that arrived with the set are converted first, because the
            // conversion of the set needs them as its columns. _fetch gets that array from Java
            // instead.
            jobjectArray jc = cColdesc2jColdesc(env, d, n, enc);
            if (!jc)
                rc = TNV_ERR_GENERAL;
            else {
                out = cDataset2jDataset(env, &ds, jc);
                // A null set alone is accepted here and goes to Java as null. Only a pending Java
                // exception makes it a failure.
                if (!out && ExceptionCheck(env))
                    rc = TNV_ERR_GENERAL;
                env->DeleteLocalRef(jc);
            }
        }
        FreeColdesc(d, n);
        // Both the descriptions and the set are released even if the driver call failed, and they
        // started out empty in case it wrote nothing.
        Dataset_Done(&ds);
        if (rc != TNV_OK)
            fail(env, rc);
        return out;
    });
}

TNV_JNI(void, cancel)(JNIEnv *, jclass, jint) {}
