// JNI wrappers, exceptions, strings and the Java <-> data-model conversions.
#include "jdbcbridge/jconv.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "datamodel/errtable.h"
#include "foundation/tnvsecret.h"
#include "foundation/tnvwide.h"
#include "jdbcbridge/jcells.h"

namespace tnv::jdbc {

namespace {

// Carries values between Java objects and the native data model over JNI. The J_ wrappers look up
// a class, method or field by name, act on it, and turn a pending Java exception into an error
// code, so callers can chain them and stop at the first failure. On the way in, jDataset2CDataset
// checks the Java layout and fills one native column at a time, taking long values from byte
// arrays or streams. On the way out, cDataset2jDataset and the create functions build Java objects
// and return local references. A null result may mean failure or nothing to convert, and a pending
// exception tells the two apart.
constexpr const char *CLS_DATASET = "tarnvale/jdbc2/Dataset";
constexpr const char *CLS_COLDESC = "tarnvale/jdbc2/Coldesc";
constexpr const char *CLS_SAVER = "tarnvale/jdbc2/TNVStreamSaver";
constexpr const char *CLS_STREAMFACTORY = "tarnvale/jdbc2/TNVInputStreamFactory";
constexpr const char *CLS_CONVERT = "tarnvale/jdbc2/TNVDataConvert";
constexpr const char *MSG_DESER = ":Dataset deserialization error";
constexpr const char *MSG_BADLEN = "Bad length of InputStream parameter";

// Rows and columns of a Java Dataset travel as 16-bit counts.
constexpr int64_t MAX_COUNT = 65535;

// Deletes a local reference at scope end.
struct Local {
    JNIEnv *env;
    jobject obj;
    Local(JNIEnv *e, jobject o) : env(e), obj(o) {}
    ~Local()
    {
        if (obj)
            env->DeleteLocalRef(obj);
    }
    // A copy would delete the same reference twice.
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
};

// The class of obj when cls is null; owned tells whether to delete it.
jclass class_of(JNIEnv *env, jobject obj, jclass cls, bool *owned)
{
    *owned = false;
    if (cls)
        return cls;
    if (!obj)
        return nullptr;
    *owned = true;
    return env->GetObjectClass(obj);
}

// Holds the result of class_of for one call and deletes it only when it was looked up here.
// Callers that pass their own class, as the per-row loops do, keep it usable for the next call.
struct ClassRef {
    JNIEnv *env;
    jclass cls;
    bool owned;
    ClassRef(JNIEnv *e, jobject obj, jclass c) : env(e) { cls = class_of(e, obj, c, &owned); }
    ~ClassRef()
    {
        if (owned && cls)
            env->DeleteLocalRef(cls);
    }
    ClassRef(const ClassRef &) = delete;
    ClassRef &operator=(const ClassRef &) = delete;
};

// Leaves the exception pending, so the Java caller still sees the original one after native code
// has unwound with TNV_ERR_GENERAL.
int pending(JNIEnv *env) { return env->ExceptionCheck() ? TNV_ERR_GENERAL : TNV_OK; }

// Null means failure, but in two ways: a failed lookup leaves a Java exception pending, while a
// null object or class returns quietly. The error code is therefore the thing to test, not the
// exception alone.
jfieldID field(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig)
{
    if (!obj || !cls)
        return nullptr;
    jfieldID id = env->GetFieldID(cls, name, sig);
    return env->ExceptionCheck() ? nullptr : id;
}

// Follows the same rule as field(): a failed lookup leaves the exception pending, a null class
// does not. JNI keeps separate lookups for static and instance methods, hence isStatic.
jmethodID method(JNIEnv *env, jclass cls, const char *name, const char *sig, bool isStatic)
{
    if (!cls)
        return nullptr;
    jmethodID id = isStatic ? env->GetStaticMethodID(cls, name, sig) : env->GetMethodID(cls, name, sig);
    return env->ExceptionCheck() ? nullptr : id;
}

// One body for the typed instance calls: call is the JNIEnv member of the
// result type (CallIntMethodV ...); out is cleared when the call fails.
template <class T>
int call_typed(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, T *out,
               T (JNIEnv::*call)(jobject, jmethodID, va_list), va_list ap)
{
    *out = T{};
    // The object is tested apart from the class, because a caller may pass a valid class with a
    // null object, and a method id found that way would then be used on null.
    ClassRef c(env, obj, cls);
    jmethodID id = obj ? method(env, c.cls, name, sig, false) : nullptr;
    if (!id)
        return TNV_ERR_GENERAL;
    *out = (env->*call)(obj, id, ap);
    return pending(env);
}

// Here the class is the call's target and belongs to the caller, so no ClassRef is needed. The
// va_list is started and ended by the variadic wrapper around it.
template <class T>
int call_static_typed(JNIEnv *env, jclass cls, const char *name, const char *sig, T *out,
                      T (JNIEnv::*call)(jclass, jmethodID, va_list), va_list ap)
{
    *out = T{};
    jmethodID id = method(env, cls, name, sig, true);
    if (!id)
        return TNV_ERR_GENERAL;
    *out = (env->*call)(cls, id, ap);
    return pending(env);
}

// The field accessors: get/set is the JNIEnv member of the field's type.
template <class T>
int get_field(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, T *out,
              T (JNIEnv::*get)(jobject, jfieldID))
{
    *out = T{};
    // The class reference lives until the function returns, so the field id is used while its
    // class is still referenced.
    ClassRef c(env, obj, cls);
    jfieldID id = field(env, obj, c.cls, name, sig);
    if (!id)
        return TNV_ERR_GENERAL;
    *out = (env->*get)(obj, id);
    return pending(env);
}

// The T of value and of the setter's last parameter must agree, so the wrappers pass exactly jint,
// jshort or jobject. A null jobject is a valid value and clears the Java field.
template <class T>
int set_field(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, T value,
              void (JNIEnv::*set)(jobject, jfieldID, T))
{
    ClassRef c(env, obj, cls);
    jfieldID id = field(env, obj, c.cls, name, sig);
    if (!id)
        return TNV_ERR_GENERAL;
    (env->*set)(obj, id, value);
    return pending(env);
}

// Lets several getters run in a row with a single check at the end. Once *rc holds an error no
// further Java call is made, as JNI forbids method calls with an exception pending, and the
// remaining values come back as 0.
jint dataset_int(JNIEnv *env, jobject jds, const char *name, jint col, int *rc)
{
    jint v = 0;
    if (*rc == TNV_OK)
        *rc = J_CallIntMethod(env, jds, nullptr, name, "(I)I", &v, col);
    return v;
}

}  // namespace

// ---- JNI wrappers ------------------------------------------------------------

jobject J_NewObject(JNIEnv *env, const char *cls, const char *sig, ...)
{
    jclass c = env->FindClass(cls);
    if (!c || env->ExceptionCheck())
        return nullptr;
    Local lc(env, c);
    jmethodID id = method(env, c, "<init>", sig, false);
    if (!id)
        return nullptr;
    va_list ap;
    // Started only after the lookups, so the early returns above need no va_end.
    va_start(ap, sig);
    jobject obj = env->NewObjectV(c, id, ap);
    va_end(ap);
    if (env->ExceptionCheck()) {
        if (obj)
            env->DeleteLocalRef(obj);
        return nullptr;
    }
    return obj;
}

// Success with *out null means that the Java method itself returned null, so callers test both the
// code and the pointer. On success the caller owns the local reference in *out.
int J_CallObjectMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject *out, ...)
{
    *out = nullptr;
    ClassRef c(env, obj, cls);
    jmethodID id = obj ? method(env, c.cls, name, sig, false) : nullptr;
    if (!id)
        return TNV_ERR_GENERAL;
    va_list ap;
    va_start(ap, out);
    *out = env->CallObjectMethodV(obj, id, ap);
    va_end(ap);
    if (env->ExceptionCheck()) {
        // A reference handed back together with an exception is dropped here, so a caller that
        // sees an error has nothing to delete.
        if (*out)
            env->DeleteLocalRef(*out);
        *out = nullptr;
        return TNV_ERR_GENERAL;
    }
    return TNV_OK;
}

int J_CallVoidMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, ...)
{
    ClassRef c(env, obj, cls);
    jmethodID id = obj ? method(env, c.cls, name, sig, false) : nullptr;
    if (!id)
        return TNV_ERR_GENERAL;
    va_list ap;
    va_start(ap, sig);
    env->CallVoidMethodV(obj, id, ap);
    va_end(ap);
    return pending(env);
}

// The variadic wrappers only open the argument list and pass the matching JNIEnv member;
// call_typed does the lookup, the clearing of out and the exception check.
int J_CallBooleanMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jboolean *out, ...)
{
    va_list ap;
    va_start(ap, out);
    int rc = call_typed(env, obj, cls, name, sig, out, &JNIEnv::CallBooleanMethodV, ap);
    va_end(ap);
    return rc;
}

int J_CallIntMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jint *out, ...)
{
    va_list ap;
    va_start(ap, out);
    int rc = call_typed(env, obj, cls, name, sig, out, &JNIEnv::CallIntMethodV, ap);
    va_end(ap);
    return rc;
}

int J_CallStaticBooleanMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, jboolean *out, ...)
{
    va_list ap;
    va_start(ap, out);
    int rc = call_static_typed(env, cls, name, sig, out, &JNIEnv::CallStaticBooleanMethodV, ap);
    va_end(ap);
    return rc;
}

// Has its own body because call_static_typed needs a result to store, and a void call has none.
int J_CallStaticVoidMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, ...)
{
    jmethodID id = method(env, cls, name, sig, true);
    if (!id)
        return TNV_ERR_GENERAL;
    va_list ap;
    va_start(ap, sig);
    env->CallStaticVoidMethodV(cls, id, ap);
    va_end(ap);
    return pending(env);
}

int J_CallStaticIntMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, jint *out, ...)
{
    va_list ap;
    va_start(ap, out);
    int rc = call_static_typed(env, cls, name, sig, out, &JNIEnv::CallStaticIntMethodV, ap);
    va_end(ap);
    return rc;
}

// A null field value is a success with *out null. A non-null result is a new local reference that
// the caller must delete.
int J_GetObjectFld(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject *out)
{
    return get_field(env, obj, cls, name, sig, out, &JNIEnv::GetObjectField);
}

// The scalar accessors fix the type signature themselves, so a Java field of the same name but
// another type fails the lookup instead of being misread.
int J_GetIntFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jint *out)
{
    return get_field(env, obj, cls, name, "I", out, &JNIEnv::GetIntField);
}

int J_GetShortFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jshort *out)
{
    return get_field(env, obj, cls, name, "S", out, &JNIEnv::GetShortField);
}

int J_GetBooleanFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jboolean *out)
{
    return get_field(env, obj, cls, name, "Z", out, &JNIEnv::GetBooleanField);
}

int J_SetObjectFld(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject value)
{
    return set_field(env, obj, cls, name, sig, value, &JNIEnv::SetObjectField);
}

int J_SetIntFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jint value)
{
    return set_field(env, obj, cls, name, "I", value, &JNIEnv::SetIntField);
}

int J_SetShortFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jshort value)
{
    return set_field(env, obj, cls, name, "S", value, &JNIEnv::SetShortField);
}

// ---- exceptions ------------------------------------------------------------

int ExceptionCheck(JNIEnv *env) { return env->ExceptionCheck() ? 1 : 0; }

// An exception already pending wins, because it is closer to the cause and because FindClass and
// ThrowNew may not be called while one is pending. The class name uses slashes, as in
// java/io/IOException.
void throwByName(JNIEnv *env, const char *cls, const char *msg)
{
    if (env->ExceptionCheck())
        return;
    jclass c = env->FindClass(cls);
    if (!c)
        return;  // NoClassDefFoundError is pending
    env->ThrowNew(c, msg ? msg : "");
    env->DeleteLocalRef(c);
}

// Carries a numeric driver code instead of a text. If the exception object cannot be built, the
// exception from that failure stays pending in its place.
void throwDRVException(JNIEnv *env, int code)
{
    if (env->ExceptionCheck())
        return;
    jobject e = J_NewObject(env, "tarnvale/jdbc2/DRVException", "(I)V", static_cast<jint>(code));
    if (!e)
        return;
    env->Throw(static_cast<jthrowable>(e));
    env->DeleteLocalRef(e);
}

// For code that has no JNIEnv at hand, such as j_alloc. It takes the first Java VM of the process
// and asks for the current thread's environment; without a VM, or on a thread not attached to it,
// it returns without throwing. The first parameter is ignored.
void TNVSignalError(void *, const char *cls, const char *msg)
{
    JavaVM *vm = nullptr;
    jsize n = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &n) != JNI_OK || n < 1 || !vm)
        return;
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), 0x00010001) != JNI_OK || !env)
        return;
    throwByName(env, cls, msg ? msg : "");
}

// Zero counts and sizes are raised to 1, so null means only that memory ran out, and then an
// OutOfMemoryError is signalled. The memory comes back zeroed, which bytes_of and empty_string
// rely on for their terminating NUL.
void *j_alloc(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        TNVSignalError(nullptr, "java/lang/OutOfMemoryError", ":j_alloc()");
    return p;
}

// ---- strings -----------------------------------------------------------------

namespace {

// The bytes of string through getBytes (enc, or the default set when enc
// is null); wipe zeroes the Java array afterwards.
char *bytes_of(JNIEnv *env, jstring enc, jstring string, bool wipe)
{
    // After a failed conversion of the same call no JNI call may follow.
    if (env->ExceptionCheck())
        return nullptr;
    // The array from getBytes is a fresh copy of the string's text, so wiping it later does not
    // change the Java string.
    jobject arr = nullptr;
    int rc = enc ? J_CallObjectMethod(env, string, nullptr, "getBytes", "(Ljava/lang/String;)[B", &arr, enc)
                 : J_CallObjectMethod(env, string, nullptr, "getBytes", "()[B", &arr);
    if (rc != TNV_OK || !arr)
        return nullptr;
    Local la(env, arr);
    auto *ba = static_cast<jbyteArray>(arr);
    jsize n = env->GetArrayLength(ba);
    // One byte more than the array holds. As j_alloc zeroes the block, that byte is the
    // terminator: 5 bytes of text take 6, with out[5] already 0.
    auto *out = static_cast<char *>(j_alloc(static_cast<size_t>(n) + 1, 1));
    if (!out)
        return nullptr;
    env->GetByteArrayRegion(ba, 0, n, reinterpret_cast<jbyte *>(out));
    // Must come after the bytes have been copied out, as it overwrites their only source. The Java
    // array would otherwise keep the text until the collector reuses its memory.
    if (wipe && n > 0) {
        std::vector<jbyte> zero(static_cast<size_t>(n), 0);
        env->SetByteArrayRegion(ba, 0, n, zero.data());
    }
    // One check covers both array calls above. The native copy is released here because the caller
    // receives only null.
    if (env->ExceptionCheck()) {
        secret_free(out, static_cast<size_t>(n));
        return nullptr;
    }
    // The native side reads these as NUL-terminated text: a NUL inside
    // would cut the string (a statement, a name, a connect argument) short
    // of what the caller gave, so it is refused.
    if (std::memchr(out, 0, static_cast<size_t>(n))) {
        secret_free(out, static_cast<size_t>(n));
        throwDRVException(env, TNV_ERR_INVALID_ARG);
        return nullptr;
    }
    return out;
}

char *empty_string() { return static_cast<char *>(j_alloc(1, 1)); }

}  // namespace

// Keeps a Java null distinct by returning null, where the functions below return an empty string.
// Since a failed conversion also returns null, callers tell the two apart by the pending
// exception.
char *createCStrFromJString0(JNIEnv *env, jstring enc, jstring string)
{
    if (!string)
        return nullptr;
    return bytes_of(env, enc, string, false);
}

// A null string becomes an allocated empty one, so null from here means failure only, and the
// caller has a buffer to free in every other case.
char *createCStrFromJString(JNIEnv *env, jstring enc, jstring string)
{
    if (!string)
        return empty_string();
    return bytes_of(env, enc, string, false);
}

char *createCStrFromJStringDef(JNIEnv *env, jstring string)
{
    if (!string)
        return empty_string();
    return bytes_of(env, nullptr, string, false);
}

// Differs from createCStrFromJString only in zeroing the temporary Java byte array. The native
// copy returned still holds the text and is the caller's to clear.
char *createSecretFromJString(JNIEnv *env, jstring enc, jstring string)
{
    if (!string)
        return empty_string();
    return bytes_of(env, enc, string, true);
}

// Reads up to n bytes or the first NUL, whichever comes first, so it serves both fixed arrays that
// may lack a terminator and terminated strings passed with a huge n. A null text or one longer
// than a Java array can be gives null with no exception raised here.
jstring createJStringFromCBuf(JNIEnv *env, jstring enc, const char *text, size_t n)
{
    if (!text)
        return nullptr;
    size_t len = strnlen(text, n);
    if (len > INT32_MAX)
        return nullptr;
    jbyteArray ba = env->NewByteArray(static_cast<jsize>(len));
    if (!ba)
        return nullptr;
    Local la(env, ba);
    env->SetByteArrayRegion(ba, 0, static_cast<jsize>(len), reinterpret_cast<const jbyte *>(text));
    // With no encoding given, Java decodes the bytes with its default character set, matching what
    // bytes_of does in the other direction.
    jobject s = enc ? J_NewObject(env, "java/lang/String", "([BLjava/lang/String;)V", ba, enc)
                    : J_NewObject(env, "java/lang/String", "([B)V", ba);
    return static_cast<jstring>(s);
}

jstring createJStringFromCStr(JNIEnv *env, jstring enc, const char *text)
{
    // The length is taken only when there is a text, as strlen may not be given null; the null
    // itself is handled by the callee.
    return createJStringFromCBuf(env, enc, text, text ? std::strlen(text) : 0);
}

jobject newInteger(JNIEnv *env, jint value) { return J_NewObject(env, "java/lang/Integer", "(I)V", value); }

// ---- Java Dataset to data model ------------------------------------------------

int isLongData(jint fetchType) { return ctype_is_long(static_cast<ctype_t>(fetchType)) ? 1 : 0; }

// Reads exactly the declared length from the saver's stream, converts it chunk by chunk and stores
// it behind the cell's length prefix. The column's type decides the cell layout, while the saver's
// own fetchType and typeStream pick the conversion. Too short a stream, too long a length or a
// split last character ends in an IOException.
int copyStreamToMemory(JNIEnv *env, jobject saver, ctype_t type, unsigned char *cell, uint32_t width)
{
    jint kind = 0, length = 0, ft = 0;
    jobject stream = nullptr;
    if (J_GetIntFld(env, saver, nullptr, "typeStream", &kind) || J_GetIntFld(env, saver, nullptr, "length", &length) ||
        J_GetIntFld(env, saver, nullptr, "fetchType", &ft) ||
        J_GetObjectFld(env, saver, nullptr, "stream", "Ljava/io/InputStream;", &stream))
        return TNV_ERR_GENERAL;
    Local ls(env, stream);
    if (!stream || !is_bytes_ctype(type))
        return TNV_ERR_GENERAL;

    // Per fetch type and kind: the chunk asked for, where it is read, and
    // the output bytes of n input bytes.
    int chunk = 32768, at = 0, mul = 1, div = 1;
    const char *conv = nullptr;
    // The empty branches keep the defaults: bytes go from stream to cell unconverted, one for one.
    if (ft == CTYPE_LCHR && kind == 1) {
    } else if (ft == CTYPE_LCHR && kind == 2) {
        // Output doubles, so input goes into the upper half and hex text is written from the
        // start. Byte i is read at 16384 + i and written to 2i and 2i + 1; for the last, i =
        // 16383, that is 32766 and 32767, so a front-to-back pass does not overwrite input it has
        // yet to read.
        chunk = 16384, at = 16384, mul = 2, conv = "Bin2Hex";
    } else if (ft == CTYPE_LCHR && kind == 3) {
        div = 2, conv = "Uni2Ascii";
    } else if (ft == CTYPE_LBIN && kind == 1) {
        div = 2, conv = "Hex2Bin";
    } else if (ft == CTYPE_LBIN && kind == 2) {
    } else if (ft == CTYPE_LBIN && kind == 3) {
        div = 4, conv = "UHex2Bin";
    } else {
        return TNV_OK;  // nothing to copy for other kinds
    }
    // The declared length, converted, must fit the cell: the stream is never
    // read past what the cell can take.
    if (length < 0 || static_cast<uint64_t>(length) * mul / div > byte_room(type, width)) {
        throwByName(env, "java/io/IOException", MSG_BADLEN);
        return TNV_ERR_GENERAL;
    }
    jclass isc = env->FindClass("java/io/InputStream");
    if (!isc)
        return TNV_ERR_GENERAL;
    Local lisc(env, isc);
    jclass cvc = nullptr;
    if (conv && !(cvc = env->FindClass(CLS_CONVERT)))
        return TNV_ERR_GENERAL;
    Local lcvc(env, cvc);
    jbyteArray buf = env->NewByteArray(32768);
    if (!buf) {
        // The Java error is cleared, so this return carries TNV_ERR_MEMORY with no exception
        // pending, unlike the failures around it.
        env->ExceptionClear();
        return TNV_ERR_MEMORY;
    }
    Local lbuf(env, buf);

    uint64_t room = byte_room(type, width);
    uint32_t pre = prefix_of(type);
    // written counts converted bytes in the cell and count counts raw bytes from the stream; the
    // two differ whenever a converter is used.
    uint64_t written = 0;
    jint count = 0;
    // A stream may answer any number of bytes per read, so the bytes of a
    // character the converter cannot take yet (half a hex digit pair, one
    // byte of a two-byte character) wait at the buffer's start for the
    // next read instead of being dropped.
    jint keep = 0;
    while (count < length) {
        // Asks for what is left of the declared length, but no more than fits behind the kept
        // bytes. A length of 40000 without conversion is asked for as 32768 and then 7232 if every
        // read is filled.
        jint ask = length - count < chunk - keep ? length - count : chunk - keep;
        jint n = 0;
        if (J_CallIntMethod(env, stream, isc, "read", "([BII)I", &n, buf, at + keep, ask))
            return TNV_ERR_GENERAL;
        // End of stream and an empty read both stop the loop; the count check after it turns a
        // short stream into an error.
        if (n <= 0)
            break;
        // The stream is arbitrary Java code, and a count above what was asked would push the sums
        // below past the buffer.
        if (n > ask) {
            throwByName(env, "java/io/IOException", MSG_BADLEN);
            return TNV_ERR_GENERAL;
        }
        count += n;
        jint avail = keep + n;
        // Rounds down to whole groups. With div 4 and a length of 8 arriving as 5 and 3 bytes, the
        // first pass converts 4 into 1 byte and keeps 1; the second sees 1 + 3 = 4, converts them
        // and keeps none, so 2 bytes are written.
        jint whole = avail / div * div;
        jint out = whole;
        if (conv && mul == 2) {
            jboolean ok = JNI_FALSE;
            // With mul 2, div is 1, so nothing is ever kept back and the n new bytes at offset at
            // are the whole input.
            if (J_CallStaticBooleanMethod(env, cvc, conv, "([BII[BI)Z", &ok, buf, at, n, buf, 0))
                return TNV_ERR_GENERAL;
            if (!ok) {
                throwByName(env, "java/io/IOException", "Invalid arguments for hex converter");
                return TNV_ERR_GENERAL;
            }
            out = 2 * n;
        } else if (conv) {
            // Skipped when only part of a group has arrived; out is then 0 and the bytes wait for
            // the next read.
            if (whole > 0 && J_CallStaticVoidMethod(env, cvc, conv, "([BI[BI)V", buf, whole, buf, 0))
                return TNV_ERR_GENERAL;
            out = whole / div;
        }
        // Checked before the copy because the destination is raw cell memory. The buffer bound
        // matters as well, since out bytes are read back from its start.
        if (written + static_cast<uint64_t>(out) > room || out > 32768) {
            throwByName(env, "java/io/IOException", MSG_BADLEN);
            return TNV_ERR_GENERAL;
        }
        env->GetByteArrayRegion(buf, 0, out, reinterpret_cast<jbyte *>(cell + pre + written));
        if (env->ExceptionCheck())
            return TNV_ERR_GENERAL;
        written += static_cast<uint64_t>(out);
        // The converter writes no further than it read, so the bytes after
        // the whole characters are still the stream's.
        keep = avail - whole;
        if (keep > 0) {
            // Four bytes are enough: keep is at most div - 1, which is 3 for the largest div.
            jbyte rest[4];
            env->GetByteArrayRegion(buf, whole, keep, rest);
            env->SetByteArrayRegion(buf, 0, keep, rest);
            if (env->ExceptionCheck())
                return TNV_ERR_GENERAL;
        }
    }
    // A length that is no whole number of characters leaves a part behind.
    if (count != length || keep != 0) {
        throwByName(env, "java/io/IOException", MSG_BADLEN);
        return TNV_ERR_GENERAL;
    }
    // Set last, once the total is known, so the prefix never announces bytes that a failed read
    // did not deliver.
    set_prefix(cell, type, static_cast<uint32_t>(written));
    return TNV_OK;
}

// Converts one Java column, jcol, into native column ccol; the two differ when only some columns
// are sent. It collects the layout, validates it, allocates the column and then fills it row by
// row. On failure the column may be half filled, and the caller releases the whole Dataset.
int copyDataFromJDsToCDs(JNIEnv *env, jobject jds, jint jcol, const jbyte *jdata, jsize datalen, jobjectArray longdata,
                         Dataset *ds, uint16_t ccol, jint rows, jint jcols)
{
    int rc = TNV_OK;
    JavaColumn c{};
    c.ctype = dataset_int(env, jds, "get_Col_cType", jcol, &rc);
    c.sendWidth = dataset_int(env, jds, "get_Col_send_width", jcol, &rc);
    c.xdrWidth = dataset_int(env, jds, "get_Col_xdr_width", jcol, &rc);
    c.offset = dataset_int(env, jds, "get_Col_offset", jcol, &rc);
    c.fetchType = dataset_int(env, jds, "get_Col_fetchType", jcol, &rc);
    if (rc == TNV_OK)
        rc = J_GetIntFld(env, jds, nullptr, "row_width", &c.rowWidth);
    if (rc != TNV_OK)
        return TNV_ERR_GENERAL;
    uint32_t width = 0;
    bool unknown = false;
    // Checks the layout against the data array's length and yields the native cell width, so it
    // must come before the allocation and the cell reads that use those numbers.
    rc = CheckJavaColumn(c, rows, static_cast<uint64_t>(datalen), &width, &unknown);
    if (unknown)
        throwByName(env, "java/io/IOException", "Unknown type");
    if (rc != TNV_OK)
        return rc;
    const jint ft = c.fetchType;
    bool isLong = isLongData(ft);
    if (isLong) {
        if (!longdata)
            return TNV_ERR_GENERAL;
        // Long values lie row by row, so column jcol of row i is at jcol + jcols * i. With 3
        // columns, column 1 and 4 rows, the last index is 1 + 3 * 3 = 10 and the array needs at
        // least 11 entries. The 64-bit sum cannot wrap, and passing this test means the 32-bit
        // index in the loop fits.
        uint64_t lastIdx = static_cast<uint64_t>(jcol) + static_cast<uint64_t>(jcols) * static_cast<uint64_t>(rows - 1);
        if (lastIdx >= static_cast<uint64_t>(env->GetArrayLength(longdata)))
            return TNV_ERR_GENERAL;
    }

    Coldata *col = &ds->cols[ccol];
    // Type and width are set before Coldata_Init, which is given only the column and the row
    // count.
    col->type = static_cast<ctype_t>(c.ctype);
    col->len = width;
    if (Coldata_Init(col, rows) != TNV_OK)
        return TNV_ERR_MEMORY;
    const ctype_t type = col->type;

    jclass saverc = nullptr;
    // Both classes are looked up once for the column, not for each row, and only when long values
    // can occur.
    if (isLong && !(saverc = env->FindClass(CLS_SAVER)))
        return TNV_ERR_GENERAL;
    Local lsaverc(env, saverc);
    jclass bytesc = nullptr;
    if (isLong && !(bytesc = env->FindClass("[B")))
        return TNV_ERR_GENERAL;
    Local lbytesc(env, bytesc);

    const auto *data = reinterpret_cast<const unsigned char *>(jdata);
    for (jint i = 0; i < rows; i++) {
        bool longValue = false;
        // Handles the fixed part of the row. longValue comes back set when the value itself has to
        // be fetched from longdata.
        rc = CellFromJava(c, data, static_cast<uint64_t>(datalen), rows, i, col, &longValue);
        if (rc == TNV_OK && longValue) {
            unsigned char *cell = Dataset_Cell(col, i);
            jsize idx = jcol + jcols * i;
            jobject el = env->GetObjectArrayElement(longdata, idx);
            if (env->ExceptionCheck())
                return TNV_ERR_GENERAL;
            // Released at the end of each row, so a column of up to 65535 rows does not pile up
            // local references.
            Local lel(env, el);
            if (!el) {
                // nothing: an empty value
            } else if (env->IsInstanceOf(el, saverc)) {
                // A stream is refused for wide text; such a value has to come as a byte array.
                rc = ft == CTYPE_WLCHR ? TNV_ERR_GENERAL : copyStreamToMemory(env, el, type, cell, col->len);
            } else if (env->IsInstanceOf(el, bytesc)) {
                auto *ba = static_cast<jbyteArray>(el);
                jsize n = env->GetArrayLength(ba);
                // The limit is the width the Java side declared for the column, counted in bytes
                // even for wide text.
                if (n > c.xdrWidth) {
                    rc = TNV_ERR_GENERAL;
                } else {
                    // The extra element keeps the pointer valid when the array is empty.
                    std::vector<jbyte> tmp(static_cast<size_t>(n) + 1);
                    env->GetByteArrayRegion(ba, 0, n, tmp.data());
                    // Wide long text arrives as UTF-8 and is decoded into the cell, while other
                    // long types are stored byte for byte.
                    rc = ft == CTYPE_WLCHR
                             ? store_utf8(type, cell, col->len, reinterpret_cast<char *>(tmp.data()), static_cast<uint64_t>(n))
                             : store_bytes(type, cell, col->len, tmp.data(), static_cast<uint64_t>(n));
                }
            } else {
                rc = TNV_ERR_GENERAL;  // neither a byte array nor a stream
            }
        }
        // Also catches an exception left by an array call that returns no code, before the next
        // row makes another JNI call.
        if (rc != TNV_OK || env->ExceptionCheck())
            return rc != TNV_OK ? rc : TNV_ERR_GENERAL;
    }
    return TNV_OK;
}

int jDataset2CDataset(JNIEnv *env, jobject jds, Dataset *out)
{
    // Done before anything can fail, so an early error return leaves a zeroed structure and not
    // the caller's old contents.
    std::memset(out, 0, sizeof *out);
    if (!jds)
        return TNV_ERR_GENERAL;
    jboolean rowStatus = JNI_FALSE;
    jshort nCols = 0;
    jint nRows = 0, nSend = 0;
    jobject sendCols = nullptr;
    if (J_GetBooleanFld(env, jds, nullptr, "isRowStatusDataset", &rowStatus) ||
        J_GetShortFld(env, jds, nullptr, "nCols", &nCols) || J_GetIntFld(env, jds, nullptr, "nRows", &nRows) ||
        J_CallIntMethod(env, jds, nullptr, "get_nSendCols", "()I", &nSend) ||
        J_GetObjectFld(env, jds, nullptr, "sendCols", "[Z", &sendCols))
        return TNV_ERR_GENERAL;
    Local lsend(env, sendCols);
    // Bounds everything before it is narrowed or used as a size. nCols is a signed 16-bit field,
    // and since nSend may not exceed it, the casts to uint16_t below lose nothing.
    if (nCols < 0 || nRows < 1 || nRows > MAX_COUNT || nSend < 1 || nSend > MAX_COUNT || nSend > nCols)
        return TNV_ERR_GENERAL;

    // Which Java columns go, in order; more marked columns than the count
    // says (or marks past the columns) are an inconsistent layout.
    std::vector<jint> which;
    // With marks 1, 0, 1, 0 and a send count of 2, which becomes 0, 2, so Java column 2 lands in
    // native column 1. Fewer marks than the count are refused as well as more.
    if (sendCols) {
        auto *ba = static_cast<jbooleanArray>(sendCols);
        jsize n = env->GetArrayLength(ba);
        std::vector<jboolean> marks(static_cast<size_t>(n));
        env->GetBooleanArrayRegion(ba, 0, n, marks.data());
        for (jsize c = 0; c < n; c++)
            if (marks[static_cast<size_t>(c)]) {
                if (c >= nCols)
                    return TNV_ERR_GENERAL;
                which.push_back(c);
            }
        if (which.size() != static_cast<size_t>(nSend))
            return TNV_ERR_GENERAL;
    } else {
        // Without marks, the first nSend columns are taken in order.
        for (jint c = 0; c < nSend; c++)
            which.push_back(c);
    }

    int rc = Dataset_Init(out, static_cast<uint16_t>(nSend));
    if (rc != TNV_OK)
        return rc;
    out->ncols = static_cast<uint16_t>(nSend);
    out->nrows = out->nrows_alloc = 1;

    // A row status dataset brings no values: only the first column is set up, with nRows
    // indicators, and the data array is not read.
    if (rowStatus) {
        Coldata *col = &out->cols[0];
        col->type = CTYPE_NONE;
        col->len = 1;
        rc = Coldata_Init(col, nRows);  // indicators start at -1
        if (rc != TNV_OK)
            Dataset_Done(out);
        return rc;
    }

    jobject data = nullptr, longdata = nullptr;
    // longdata may be null, which matters only if a long column turns up later; data is required.
    // If the second read fails, data is already held and no guard exists yet, hence the explicit
    // delete.
    if (J_GetObjectFld(env, jds, nullptr, "data", "[B", &data) ||
        J_GetObjectFld(env, jds, nullptr, "longdata", "[Ljava/lang/Object;", &longdata) || !data) {
        if (data)
            env->DeleteLocalRef(data);
        Dataset_Done(out);
        return TNV_ERR_GENERAL;
    }
    Local ldata(env, data), llong(env, longdata);
    auto *ba = static_cast<jbyteArray>(data);
    jsize len = env->GetArrayLength(ba);
    // A copy, not a pinned array: the long values call into Java.
    std::vector<jbyte> bytes(static_cast<size_t>(len) + 1);
    env->GetByteArrayRegion(ba, 0, len, bytes.data());
    for (size_t k = 0; k < which.size() && rc == TNV_OK; k++)
        rc = copyDataFromJDsToCDs(env, jds, which[k], bytes.data(), len, static_cast<jobjectArray>(longdata), out,
                                  static_cast<uint16_t>(k), nRows, nCols);
    // Catches an exception that no column reported through its code, so success is never returned
    // with one pending.
    if (rc == TNV_OK && env->ExceptionCheck())
        rc = TNV_ERR_GENERAL;
    if (rc != TNV_OK) {
        // Columns never reached have no buffers; Dataset_Done frees the rest.
        Dataset_Done(out);
    }
    return rc;
}

// ---- data model to Java Dataset ---------------------------------------------

namespace {

void deser_error(JNIEnv *env) { throwByName(env, "java/lang/Exception", MSG_DESER); }

// Any allocation failure is replaced by an OutOfMemoryError with this module's own text; the
// pending one must be cleared first, or throwByName would keep it. A size beyond a Java array's
// limit takes the same path without trying.
jbyteArray new_bytes(JNIEnv *env, const void *src, uint64_t n)
{
    jbyteArray a = n <= INT32_MAX ? env->NewByteArray(static_cast<jsize>(n)) : nullptr;
    if (!a) {
        env->ExceptionClear();
        throwByName(env, "java/lang/OutOfMemoryError", ": NewByteArray()");
        return nullptr;
    }
    if (n)
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), static_cast<const jbyte *>(src));
    return a;
}

// The long value of a cell as a new byte array (wide text as UTF-8).
jbyteArray long_value(JNIEnv *env, const Coldata *col, const unsigned char *cell)
{
    switch (col->type) {
    case CTYPE_LCHR:
    case CTYPE_LBIN: {
        c_lbin l;
        std::memcpy(&l, cell, sizeof l);
        return new_bytes(env, l.data, l.data ? l.len : 0);
    }
    case CTYPE_VCHR32:
    case CTYPE_VBIN32: {
        uint32_t n;
        std::memcpy(&n, cell, 4);
        // The prefix is held to the cell's room: in a column of 104 bytes there are 100 after the
        // prefix, so a stored length of 200 yields 100 bytes.
        uint64_t room = col->len >= 4 ? col->len - 4 : 0;
        return new_bytes(env, cell + 4, n < room ? n : room);
    }
    case CTYPE_WLCHR:
    case CTYPE_WVCHR32: {
        const wchar_t *w;
        uint64_t chars;
        if (col->type == CTYPE_WLCHR) {
            c_wlchr l;
            std::memcpy(&l, cell, sizeof l);
            w = l.data;
            chars = l.data ? l.len : 0;
        } else {
            uint32_t n;
            std::memcpy(&n, cell, 4);
            w = reinterpret_cast<const wchar_t *>(cell + 4);
            // The prefix counts characters of 4 bytes each, not bytes. A column of 84 bytes has
            // room for (84 - 4) / 4 = 20 characters.
            uint64_t room = col->len >= 4 ? (col->len - 4) / 4 : 0;
            chars = n < room ? n : room;
        }
        // Asks for an impossible size to raise the usual OutOfMemoryError, since the conversion
        // below takes its counts as int.
        if (chars > INT32_MAX)
            return new_bytes(env, nullptr, UINT64_MAX);
        // Two passes: the first measures the UTF-8 length and the second converts into a buffer of
        // that size.
        int n = chars ? calc_len_for_utf8(w, static_cast<int>(chars)) : 0;
        std::vector<char> tmp(static_cast<size_t>(n) + 1);
        int done = chars ? wcsntoutf8(w, tmp.data(), static_cast<int>(chars), n, nullptr) : 0;
        return new_bytes(env, tmp.data(), static_cast<uint64_t>(done));
    }
    default: return nullptr;
    }
}

}  // namespace

// Lets the Java constructor create the Dataset, then fills its data and longdata arrays according
// to the offsets in the column descriptions. An empty or missing native dataset returns null with
// no exception. The caller owns the local reference returned.
jobject cDataset2jDataset(JNIEnv *env, const Dataset *ds, jobjectArray jcoldescs)
{
    if (!ds || ds->ncols == 0 || ds->nrows <= 0 || !ds->cols)
        return nullptr;
    if (!jcoldescs || env->GetArrayLength(jcoldescs) != ds->ncols) {
        deser_error(env);
        return nullptr;
    }
    const uint16_t ncols = ds->ncols;
    const int32_t nrows = ds->nrows;
    jobject jds = J_NewObject(env, CLS_DATASET, "(I[Ltarnvale/jdbc2/Coldesc;)V", static_cast<jint>(nrows), jcoldescs);
    if (!jds)
        return nullptr;
    // Drops the half-built object on any error; the exception must already be pending or be thrown
    // before this is called.
    auto fail = [&]() -> jobject {
        env->DeleteLocalRef(jds);
        return nullptr;
    };
    jobject data = nullptr, longdata = nullptr;
    jint roww = 0;
    if (J_GetObjectFld(env, jds, nullptr, "data", "[B", &data))
        return fail();
    Local ldata(env, data);
    if (J_GetObjectFld(env, jds, nullptr, "longdata", "[Ljava/lang/Object;", &longdata))
        return fail();
    Local llong(env, longdata);
    if (J_GetIntFld(env, jds, nullptr, "row_width", &roww))
        return fail();
    if (!data || roww <= 0) {
        deser_error(env);
        return fail();
    }
    auto *ba = static_cast<jbyteArray>(data);
    const uint64_t L = static_cast<uint64_t>(env->GetArrayLength(ba));
    const uint64_t LD = longdata ? static_cast<uint64_t>(env->GetArrayLength(static_cast<jobjectArray>(longdata))) : 0;

    // All offsets are read first, because the room of one cell depends on the offsets of all the
    // others.
    std::vector<jint> offs(ncols), fts(ncols);
    for (uint16_t j = 0; j < ncols; j++) {
        jobject cd = env->GetObjectArrayElement(jcoldescs, j);
        if (env->ExceptionCheck())
            return fail();
        Local lcd(env, cd);
        if (!cd) {
            deser_error(env);
            return fail();
        }
        if (J_GetIntFld(env, cd, nullptr, "offset", &offs[j]) || J_GetIntFld(env, cd, nullptr, "fetchType", &fts[j]))
            return fail();
    }
    // Each cell's room runs to the next column's offset or the row's end,
    // and the last row's cell must lie inside the array: offsets are the
    // Java object's word, never trusted.
    std::vector<uint64_t> rooms(ncols);
    for (uint16_t j = 0; j < ncols; j++) {
        const Coldata *col = &ds->cols[j];
        jint ft = fts[j];
        // The description's type must equal the native column's, or be a long type that accepts
        // it.
        if (static_cast<ctype_t>(ft) != col->type && !long_accepts(ft, col->type)) {
            deser_error(env);
            return fail();
        }
        if (offs[j] < 0 || offs[j] >= roww) {
            deser_error(env);
            return fail();
        }
        // Looks for the nearest larger offset, so the columns need not be in ascending order.
        // Offsets 0, 8 and 12 in a row of 20 give rooms of 8, 4 and 8. As every offset is below
        // the row width, a room is at least 1, enough for the flag byte.
        uint64_t next = static_cast<uint64_t>(roww);
        for (uint16_t k = 0; k < ncols; k++)
            if (offs[k] > offs[j] && static_cast<uint64_t>(offs[k]) < next)
                next = static_cast<uint64_t>(offs[k]);
        rooms[j] = next - static_cast<uint64_t>(offs[j]);
        // Checking the last row covers the earlier ones. With 3 rows of 20 bytes, the column at
        // offset 12 ends at 2 * 20 + 12 + 8 = 60, which must not exceed the array. Long columns
        // also need their last slot inside longdata.
        if (static_cast<uint64_t>(nrows - 1) * static_cast<uint64_t>(roww) + static_cast<uint64_t>(offs[j]) + rooms[j] > L ||
            (isLongData(ft) && static_cast<uint64_t>(j) + static_cast<uint64_t>(ncols) * static_cast<uint64_t>(nrows - 1) >= LD)) {
            deser_error(env);
            return fail();
        }
    }

    // Works on a native copy that starts with the array's present contents and is written back in
    // one step, so a failure on the way leaves the Java data array unchanged.
    std::vector<jbyte> bytes(static_cast<size_t>(L) + 1);
    env->GetByteArrayRegion(ba, 0, static_cast<jsize>(L), bytes.data());
    auto *buf = reinterpret_cast<unsigned char *>(bytes.data());
    jclass bytesCls = nullptr;
    for (uint16_t j = 0; j < ncols; j++) {
        const Coldata *col = &ds->cols[j];
        const jint ft = fts[j];
        for (int32_t i = 0; i < nrows; i++) {
            // Each cell starts with a flag byte: 0 means a value is present, anything else is the
            // indicator.
            unsigned char *p = buf + static_cast<uint64_t>(i) * static_cast<uint64_t>(roww) + static_cast<uint64_t>(offs[j]);
            // A column without indicators is treated as null in every row.
            indicator_t ind = col->ind ? col->ind[i] : static_cast<indicator_t>(IND_NULL);
            jsize li = static_cast<jsize>(j + static_cast<int64_t>(ncols) * i);
            // Tested before the general non-zero case, which would otherwise turn a deferred value
            // into a null. The flag says a value is present, and longdata gets a factory object
            // that holds type, column and row in place of the bytes.
            if (ind == IND_DEFERRED) {
                if (!isLongData(ft)) {
                    throwByName(env, "java/lang/Exception", ": Bad type of deferred object");
                    return fail();
                }
                p[0] = 0;
                jobject f = J_NewObject(env, CLS_STREAMFACTORY, "(III)V", ft, static_cast<jint>(j), static_cast<jint>(i));
                if (!f)
                    return fail();
                env->SetObjectArrayElement(static_cast<jobjectArray>(longdata), li, f);
                env->DeleteLocalRef(f);
                if (env->ExceptionCheck())
                    return fail();
                continue;
            }
            if (ind != 0) {
                // The flag is the indicator's low byte; one whose low byte
                // is 0 still must not read as a value.
                auto flag = static_cast<unsigned char>(ind & 0xFF);
                // An indicator of -1 gives 0xFF and 5 gives 5, while 256 has a low byte of 0 and
                // is written as 0xFF.
                p[0] = flag ? flag : 0xFF;
                continue;
            }
            p[0] = 0;
            const unsigned char *cell = Dataset_Cell(col, i);
            if (ft == 0 || ft > static_cast<jint>(CTYPE_MAX)) {
                throwByName(env, "java/io/IOException", "Unknown type");
                return fail();
            }
            // Long values live only in longdata; the data array carries just their flag byte.
            if (isLongData(ft)) {
                jbyteArray v = long_value(env, col, cell);
                if (!v)
                    return fail();
                // The array now refers to the object, so the local reference can go at once;
                // otherwise one would stay behind for each cell.
                env->SetObjectArrayElement(static_cast<jobjectArray>(longdata), li, v);
                env->DeleteLocalRef(v);
                if (env->ExceptionCheck())
                    return fail();
                continue;
            }
            bool unknown = false;
            // The room passed starts at the flag byte, not after it. The unknown flag picks the
            // exception, so that a type without a conversion is told apart from a value that does
            // not fit the layout.
            if (!CellToJava(ft, col, cell, p, rooms[j], &unknown)) {
                if (unknown)
                    throwByName(env, "java/io/IOException", "Unknown type");
                else
                    deser_error(env);
                return fail();
            }
        }
    }
    (void)bytesCls;
    env->SetByteArrayRegion(ba, 0, static_cast<jsize>(L), bytes.data());
    if (env->ExceptionCheck())
        return fail();
    return jds;
}

// ---- descriptions and result objects ---------------------------------------

jobjectArray cColdesc2jColdesc(JNIEnv *env, const Coldesc *descs, uint32_t count, jstring enc)
{
    if (count > INT32_MAX)
        return nullptr;
    jclass cls = env->FindClass(CLS_COLDESC);
    if (!cls)
        return nullptr;
    Local lcls(env, cls);
    jobjectArray arr = env->NewObjectArray(static_cast<jsize>(count), cls, nullptr);
    if (!arr)
        return nullptr;
    for (uint32_t i = 0; i < count; i++) {
        const Coldesc &d = descs[i];
        jobject o = J_NewObject(env, CLS_COLDESC, "()V");
        if (!o) {
            env->DeleteLocalRef(arr);
            return nullptr;
        }
        Local lo(env, o);
        int rc = TNV_OK;
        // Does nothing once a step has failed. A missing text leaves the Java field as the
        // constructor set it, unless always is given, in which case an empty string is stored.
        auto str = [&](const char *name, const char *text, size_t n, bool always) {
            if (rc != TNV_OK || (!text && !always))
                return;
            jstring s = createJStringFromCBuf(env, enc, text ? text : "", n);
            if (!s) {
                rc = TNV_ERR_GENERAL;
                return;
            }
            rc = J_SetObjectFld(env, o, cls, name, "Ljava/lang/String;", s);
            env->DeleteLocalRef(s);
        };
        // The label is bounded by its own size and needs no terminator; the names after it have no
        // such bound and must end in NUL.
        str("label", d.label, sizeof d.label, true);
        str("qualifierName", d.qualifierName, SIZE_MAX, false);
        str("ownerName", d.ownerName, SIZE_MAX, false);
        str("tableName", d.tableName, SIZE_MAX, false);
        str("columnName", d.columnName, SIZE_MAX, false);
        if (rc == TNV_OK)
            rc = J_SetShortFld(env, o, cls, "dbType", d.dbType);
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "sqlType", d.sqlType);
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "nullable", static_cast<jint>(d.nullable));
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "precision", d.precision);
        if (rc == TNV_OK)
            rc = J_SetShortFld(env, o, cls, "scale", d.scale);
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "display", d.display);
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "fetchType", static_cast<jint>(d.fetchType));
        if (rc == TNV_OK)
            rc = J_SetIntFld(env, o, cls, "fetchLength", static_cast<jint>(d.fetchLength));
        if (rc == TNV_OK)
            rc = J_CallVoidMethod(env, o, cls, "init", "()V");
        if (rc == TNV_OK) {
            env->SetObjectArrayElement(arr, static_cast<jsize>(i), o);
            rc = pending(env);
        }
        if (rc != TNV_OK) {
            env->DeleteLocalRef(arr);
            return nullptr;
        }
    }
    return arr;
}

// The caller provides room for count entries in out. An index past the Java array raises an
// exception and ends in an error, as does a null element, and entries converted before that stay
// filled in.
int jBindesc2cBindesc(JNIEnv *env, jobjectArray jbinds, Bindesc *out, jsize count)
{
    for (jsize i = 0; i < count; i++) {
        jobject b = env->GetObjectArrayElement(jbinds, i);
        if (env->ExceptionCheck())
            return TNV_ERR_GENERAL;
        Local lb(env, b);
        if (!b)
            return TNV_ERR_GENERAL;
        jint sqlType = 0, cType = 0, precision = 0;
        jshort scale = 0, usage = 0;
        if (J_GetIntFld(env, b, nullptr, "sqlType", &sqlType) || J_GetIntFld(env, b, nullptr, "cType", &cType) ||
            J_GetIntFld(env, b, nullptr, "precision", &precision) || J_GetShortFld(env, b, nullptr, "scale", &scale) ||
            J_GetShortFld(env, b, nullptr, "usage", &usage))
            return TNV_ERR_GENERAL;
        out[i] = Bindesc{sqlType, static_cast<ctype_t>(cType), static_cast<uint32_t>(precision), scale, usage};
    }
    return TNV_OK;
}

// Builds the objects from the inside out: status array and Dataset, then the Rowsetscrs holding
// them, then the Xfetchres. A missing row set or Dataset leaves a null in its place and is no
// error.
jobject createXfetchres(JNIEnv *env, jint fetched, jint resultsize, const RowSet *rs, jobjectArray jcoldescs)
{
    int32_t count = rs && rs->rowStatus ? rs->count : 0;
    jintArray status = nullptr;
    if (count >= 1) {
        status = env->NewIntArray(count);
        if (!status) {
            env->ExceptionClear();
            throwDRVException(env, TNV_ERR_MEMORY);
            return nullptr;
        }
        // Widens each status to jint, the only element type the Java int array accepts.
        std::vector<jint> v(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; i++)
            v[static_cast<size_t>(i)] = rs->rowStatus[i];
        env->SetIntArrayRegion(status, 0, count, v.data());
    }
    Local lstatus(env, status);
    jobject jds = rs && rs->ds ? cDataset2jDataset(env, rs->ds, jcoldescs) : nullptr;
    Local ljds(env, jds);
    // Needed because a null Dataset may simply mean no rows; only the exception shows that the
    // conversion failed.
    if (env->ExceptionCheck())
        return nullptr;
    jobject rss = J_NewObject(env, "tarnvale/jdbc2/Rowsetscrs", "()V");
    if (!rss)
        return nullptr;
    // The finished Xfetchres refers to this object, so the local reference may be dropped on
    // return.
    Local lrss(env, rss);
    if (J_SetObjectFld(env, rss, nullptr, "ds", "Ltarnvale/jdbc2/Dataset;", jds) ||
        (status && J_SetObjectFld(env, rss, nullptr, "rowStatus", "[I", status)))
        return nullptr;
    jobject x = J_NewObject(env, "tarnvale/jdbc2/Xfetchres", "()V");
    if (!x)
        return nullptr;
    if (J_SetObjectFld(env, x, nullptr, "pRowSet", "Ltarnvale/jdbc2/Rowsetscrs;", rss) ||
        J_SetIntFld(env, x, nullptr, "crow", fetched) || J_SetIntFld(env, x, nullptr, "RsltSetSize", resultsize)) {
        env->DeleteLocalRef(x);
        return nullptr;
    }
    return x;
}

// Wide text is sent as UTF-8, though CType still reports the original type, so the Java side has
// to decode by it. With no data RcvBuff is null, not an empty array.
jobject createGetdatares(JNIEnv *env, const void *buffer, uint32_t length, ctype_t type, int32_t remaining)
{
    jbyteArray arr = nullptr;
    if (length > 0 && buffer) {
        std::vector<char> utf8;
        const void *src = buffer;
        uint64_t n = length;
        if (type == CTYPE_WCHR) {
            const auto *w = static_cast<const wchar_t *>(buffer);
            // length is in bytes and a wide character takes 4, so 40 bytes are 10 characters.
            int chars = static_cast<int>(length / 4);
            int bytes = calc_len_for_utf8(w, chars);
            utf8.resize(static_cast<size_t>(bytes) + 1);
            n = static_cast<uint64_t>(wcsntoutf8(w, utf8.data(), chars, bytes, nullptr));
            src = utf8.data();
        }
        arr = n <= INT32_MAX ? env->NewByteArray(static_cast<jsize>(n)) : nullptr;
        if (!arr) {
            env->ExceptionClear();
            throwDRVException(env, TNV_ERR_MEMORY);
            return nullptr;
        }
        env->SetByteArrayRegion(arr, 0, static_cast<jsize>(n), static_cast<const jbyte *>(src));
    }
    Local larr(env, arr);
    jobject g = J_NewObject(env, "tarnvale/jdbc2/Getdatares", "()V");
    if (!g)
        return nullptr;
    if (J_SetIntFld(env, g, nullptr, "CType", static_cast<jint>(type)) ||
        J_SetIntFld(env, g, nullptr, "cbRemaining", remaining) ||
        J_SetObjectFld(env, g, nullptr, "RcvBuff", "[B", arr)) {
        env->DeleteLocalRef(g);
        return nullptr;
    }
    return g;
}

// Either description array may be null and is then stored as null. The references passed in remain
// the caller's.
jobject createExecutejres(JNIEnv *env, jint sts, jint rowSetSize, jint rowsProcessed, jobjectArray colDesc,
                          jobjectArray parDesc)
{
    jobject r = J_NewObject(env, "tarnvale/jdbc2/Executejres", "()V");
    if (!r)
        return nullptr;
    if (J_SetIntFld(env, r, nullptr, "sts", sts) || J_SetIntFld(env, r, nullptr, "rowSetSize", rowSetSize) ||
        J_SetIntFld(env, r, nullptr, "rowsProcessed", rowsProcessed) ||
        J_SetObjectFld(env, r, nullptr, "colDesc", "[Ltarnvale/jdbc2/Coldesc;", colDesc) ||
        J_SetObjectFld(env, r, nullptr, "parDesc", "[Ltarnvale/jdbc2/Coldesc;", parDesc)) {
        env->DeleteLocalRef(r);
        return nullptr;
    }
    return r;
}

// A null err raises a DRVException, while an ErrInfo without messages gives an empty array. The
// result is a local reference owned by the caller.
jobject createErrInfo(JNIEnv *env, const ErrInfo *err, jstring enc)
{
    if (!err) {
        throwDRVException(env, TNV_ERR_GENERAL);
        return nullptr;
    }
    uint32_t n = err->messages ? err->count : 0;
    if (n > INT32_MAX)
        return nullptr;
    jclass sc = env->FindClass("java/lang/String");
    if (!sc)
        return nullptr;
    Local lsc(env, sc);
    jobjectArray msgs = env->NewObjectArray(static_cast<jsize>(n), sc, nullptr);
    if (!msgs)
        return nullptr;
    Local lmsgs(env, msgs);
    for (uint32_t i = 0; i < n; i++) {
        // A null message becomes an empty string, so the Java array has no null entries and the
        // positions still match the native list.
        jstring s = createJStringFromCStr(env, enc, err->messages[i] ? err->messages[i] : "");
        if (!s)
            return nullptr;
        env->SetObjectArrayElement(msgs, static_cast<jsize>(i), s);
        env->DeleteLocalRef(s);
        if (env->ExceptionCheck())
            return nullptr;
    }
    jobject e = J_NewObject(env, "tarnvale/jdbc2/ErrInfo", "()V");
    if (!e)
        return nullptr;
    if (J_SetIntFld(env, e, nullptr, "nativeError", err->nativeError) ||
        J_SetObjectFld(env, e, nullptr, "messages", "[Ljava/lang/String;", msgs)) {
        env->DeleteLocalRef(e);
        return nullptr;
    }
    return e;
}

}  // namespace tnv::jdbc
