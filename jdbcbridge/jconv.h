// The layer between the Java virtual machine and the data model: small JNI
// wrappers that look up classes, fields and methods by name on every call
// and report failure as a code, Java exceptions, strings converted through a
// character set the Java caller names, the Java Dataset (one byte array of
// row-major cells in big-endian 4-byte units plus an object array of long
// values) to and from the data model's column-major Dataset, long parameter
// values read from Java input streams, and the Java result objects.
//
// Codes: 0 success, 15 failure (a null object, a missing class, field or
// method, a Java exception pending after a call, an inconsistent layout),
// 16 a native allocation or a result array failed. A function that fails
// with a Java exception pending leaves it for the caller to see: the native
// methods throw nothing further then (throwDRVException does nothing while
// an exception is pending).
//
// Allocation: native buffers come from the checked allocators (calloc,
// malloc); a failure throws java/lang/OutOfMemoryError and answers 16, it
// never ends the process. Strings made here are heap blocks the caller frees
// (free, or secret_free for a password). Every local reference made in a
// loop is deleted in the loop, so a large fetch never overflows the local
// frame; the objects returned are local references of the caller's frame.
//
// Arrays: a Java byte array is never pinned across a Java call; its bytes
// are copied in (GetByteArrayRegion) or out (SetByteArrayRegion) whole.
// Every offset, width and count read from a Java object is checked against
// the real array lengths in 64-bit arithmetic before a byte moves.
//
// Threads: no state; everything runs on the calling Java thread's
// environment.
#pragma once

#include <jni.h>

#include <cstdint>

#include "datamodel/dataset.h"
#include "datamodel/records.h"

namespace tnv::jdbc {

// ---- JNI wrappers (0 or 15) -------------------------------------------------

jobject J_NewObject(JNIEnv *env, const char *cls, const char *sig, ...);
int J_CallObjectMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject *out,
                       ...);
int J_CallVoidMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, ...);
int J_CallBooleanMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig,
                        jboolean *out, ...);
int J_CallIntMethod(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jint *out, ...);
int J_CallStaticBooleanMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, jboolean *out, ...);
int J_CallStaticVoidMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, ...);
int J_CallStaticIntMethod(JNIEnv *env, jclass cls, const char *name, const char *sig, jint *out, ...);
int J_GetObjectFld(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject *out);
int J_GetIntFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jint *out);
int J_GetShortFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jshort *out);
int J_GetBooleanFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jboolean *out);
int J_SetObjectFld(JNIEnv *env, jobject obj, jclass cls, const char *name, const char *sig, jobject value);
int J_SetIntFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jint value);
int J_SetShortFld(JNIEnv *env, jobject obj, jclass cls, const char *name, jshort value);

// ---- exceptions ------------------------------------------------------------

int ExceptionCheck(JNIEnv *env);
void throwByName(JNIEnv *env, const char *cls, const char *msg);
// Throws tarnvale/jdbc2/DRVException(code) unless an exception is pending.
void throwDRVException(JNIEnv *env, int code);
// Throws without an environment at hand, through the created virtual
// machine and the current thread's environment; nothing when either is not
// to be had or an exception is already pending.
void TNVSignalError(void *ignored, const char *cls, const char *msg);
// Zero-filled; on failure java/lang/OutOfMemoryError ":j_alloc()" and NULL.
void *j_alloc(size_t count, size_t size);

// ---- strings -----------------------------------------------------------------

// A heap copy of the bytes of string in the character set enc; NULL for a
// null string or a failed conversion (exception pending, or 16 thrown).
char *createCStrFromJString0(JNIEnv *env, jstring enc, jstring string);
// As above, a null string giving a new empty string.
char *createCStrFromJString(JNIEnv *env, jstring enc, jstring string);
// In the platform's default character set; null gives a new empty string.
char *createCStrFromJStringDef(JNIEnv *env, jstring string);
// The password form: the Java byte array that held the bytes is zeroed too.
char *createSecretFromJString(JNIEnv *env, jstring enc, jstring string);
jstring createJStringFromCStr(JNIEnv *env, jstring enc, const char *text);
// The same for at most n bytes (a fixed buffer that may lack a terminator).
jstring createJStringFromCBuf(JNIEnv *env, jstring enc, const char *text, size_t n);
jobject newInteger(JNIEnv *env, jint value);

// ---- conversions -------------------------------------------------------------

// Java Dataset to a data-model Dataset (out is initialised here; released
// with Dataset_Done on failure). 0, 15 or 16.
int jDataset2CDataset(JNIEnv *env, jobject jds, Dataset *out);
// One column; jcol the Java column, ccol the target column.
int copyDataFromJDsToCDs(JNIEnv *env, jobject jds, jint jcol, const jbyte *data, jsize datalen, jobjectArray longdata,
                         Dataset *ds, uint16_t ccol, jint rows, jint jcols);
// Reads a TNVStreamSaver into a cell of C type type and width width.
int copyStreamToMemory(JNIEnv *env, jobject saver, ctype_t type, unsigned char *cell, uint32_t width);
// Data model to a new Java Dataset laid out by the Coldesc[]; NULL when it
// has no rows or columns, or on failure (exception pending).
jobject cDataset2jDataset(JNIEnv *env, const Dataset *ds, jobjectArray jcoldescs);
jobjectArray cColdesc2jColdesc(JNIEnv *env, const Coldesc *descs, uint32_t count, jstring enc);
// count records into out (caller's array of count); 0 or 15.
int jBindesc2cBindesc(JNIEnv *env, jobjectArray jbinds, Bindesc *out, jsize count);
int isLongData(jint fetchType);
jobject createXfetchres(JNIEnv *env, jint fetched, jint resultsize, const RowSet *rs, jobjectArray jcoldescs);
jobject createGetdatares(JNIEnv *env, const void *buffer, uint32_t length, ctype_t type, int32_t remaining);
jobject createExecutejres(JNIEnv *env, jint sts, jint rowSetSize, jint rowsProcessed, jobjectArray colDesc,
                          jobjectArray parDesc);
jobject createErrInfo(JNIEnv *env, const ErrInfo *err, jstring enc);

}  // namespace tnv::jdbc
