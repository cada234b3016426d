// Ini-file image: the in-memory copy of one ini file (the rulebook, the
// global settings file, included rulebooks, files the administration
// interpreter opens).
//
// The image parses the file once into line entries that point into a
// private copy of its text, answers look-ups and iteration, accepts edits
// and writes the file back in one canonical layout. A refresh reloads only
// when the file really changed (size, time, then an MD5 digest).
//
// Ownership: the image owns its text and entries. Every string it hands out
// (the cur_* fields, the value of TNV_Cfg_getstring) points into the image
// and stays valid only until the next refresh, edit, commit or TNV_Cfg_done.
//
// Threads: each image has its own mutex, taken by every operation except
// init and done, so one image may be shared by threads; the "current"
// fields are valid only until the next operation by any thread.
//
// Commit is atomic: the text goes to a temporary file in the directory of
// the file's real target (following a symlink), with the original's mode
// (and owner, when run as root), and is renamed over it; so committing needs
// a writable directory. A failed commit returns -1 and leaves the image
// dirty. Section names, keys, values and comments that hold a line end
// ('\n', '\r' or 0x1A) are refused (-1).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tnv {

// Ownership bits of a cfg_entry: the string is a heap copy owned by it.
constexpr uint16_t CFG_OWN_SECTION = 0x8000;
constexpr uint16_t CFG_OWN_KEY = 0x4000;
constexpr uint16_t CFG_OWN_VALUE = 0x2000;
constexpr uint16_t CFG_OWN_COMMENT = 0x1000;
// A line that is neither header, key line, value-only line nor comment (an
// unindented line without '=', a header without ']' or name): its text, as
// read, is kept in comment and written back in its place, but look-ups,
// iteration, merge and the getters never see it. It goes with its section.
constexpr uint16_t CFG_KEPT = 0x0800;

// One stored line. Kinds: header (section set), key line (key and value),
// value-only line (value, no key), comment line (only comment), kept line
// (CFG_KEPT, its text in comment).
struct cfg_entry {
    char *section;
    char *key;
    char *value;
    char *comment;  // text after ';', without the ';'
    uint16_t flags;  // CFG_OWN_* bits
};

// Flags of the image.
constexpr uint16_t CFG_PARSED = 0x8000;
constexpr uint16_t CFG_AT_END = 0x4000;
constexpr uint16_t CFG_KIND_MASK = 0x000F;
// Kinds of the current entry (low bits of flags).
constexpr uint16_t CFG_KIND_SECTION = 1;
constexpr uint16_t CFG_KIND_KEY = 2;
constexpr uint16_t CFG_KIND_VALUE = 3;

struct TNV_Cfg {
    char *path;          // file name (owned)
    int32_t dirty;       // 1 after an edit not yet committed
    char *text;          // the file as read, NUL-terminated (owned)
    uint32_t size;       // file size at the last read
    uint32_t mtime;      // modification time at the last read
    uint8_t digest[16];  // MD5 of the text last read or written
    uint32_t count;      // entries in use
    uint32_t capacity;   // entries allocated
    cfg_entry *entries;  // the lines, in file order
    uint32_t cursor;     // index of the next entry for iteration
    char *cur_section;   // name of the last section header passed
    char *cur_key;       // key of the current entry (NULL: value-only line)
    char *cur_value;     // value of the current entry
    void *reserved;
    uint16_t flags;      // CFG_PARSED, CFG_AT_END, kind of the current entry
    pthread_mutex_t lock;
};

// Allocate an image and load the file; on failure -1 and *cfg = NULL.
// TNV_Cfg_init2 with create 1 first creates the file empty when missing.
int TNV_Cfg_init(TNV_Cfg **cfg, const char *path);
int TNV_Cfg_init2(TNV_Cfg **cfg, const char *path, int create);
// Frees everything; NULL is accepted.
void TNV_Cfg_done(TNV_Cfg *cfg);
// 1 reloaded, 0 unchanged, -1 error. A dirty image is discarded first.
int TNV_Cfg_refresh(TNV_Cfg *cfg);

// Iteration: rewind, then nextentry over headers, key lines and value-only
// lines (comments skipped); -1 at the end and after it, until a rewind.
int TNV_Cfg_rewind(TNV_Cfg *cfg);
int TNV_Cfg_nextentry(TNV_Cfg *cfg);
// First section of that name (case-insensitive) and, when key is not NULL,
// the first key of that name within it only. -1 when absent.
int TNV_Cfg_find(TNV_Cfg *cfg, const char *section, const char *key);
// The key lines of the first section of that name, as (key, value) in file
// order; value-only lines add nothing. They are copied out before the caller
// acts on any, so what it does with them (re-reading options, changing
// directory, reading the image again) cannot disturb the walk. Moves the
// iteration cursor. false when the section is absent (out is left as it was).
bool TNV_Cfg_keylines(TNV_Cfg *cfg, const char *section, std::vector<std::pair<std::string, std::string>> *out);
int TNV_Cfg_getstring(TNV_Cfg *cfg, const char *section, const char *key, const char **value);
// Decimal or 0x-hexadecimal with an optional sign; a non-numeric value is 0.
int TNV_Cfg_getlong(TNV_Cfg *cfg, const char *section, const char *key, int32_t *n);
int TNV_Cfg_getshort(TNV_Cfg *cfg, const char *section, const char *key, int16_t *n);

// Edits. write: value given sets or inserts the key; key given and value
// NULL deletes the key; key NULL deletes the section.
int TNV_Cfg_write(TNV_Cfg *cfg, const char *section, const char *key, const char *value);
// Appends one raw entry (copies of the strings when copy is non-zero; else
// the strings must outlive the image).
int TNV_Cfg_storeentry(TNV_Cfg *cfg, const char *section, const char *key, const char *value,
                       const char *comment, int copy);
// Merges the sections of another parsed image into this one.
int cfg_merge(TNV_Cfg *cfg, TNV_Cfg *other);
// Writes a dirty image to its file (atomically); 0 also when clean.
int TNV_Cfg_commit(TNV_Cfg *cfg);

}  // namespace tnv
