// Ini images: parsing, look-up, iteration, edits, merge and the commit
// layout against golden files, refresh answers, and the atomic commit.
#include "foundation/tnvcfg.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests for the ini image, run against real files. Nearly every test writes ini text into a
// directory of its own, loads it as an image, and then checks either the entries in memory
// (through dump or the look-up calls) or the bytes that a commit leaves on disk. Expected layouts
// too long to spell out come from golden files. The image goes from load through edits to
// TNV_Cfg_commit, which clears its dirty flag, and each test hands its images back to TNV_Cfg_done
// itself, since the fixture only removes the directory.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is flushed and closed by its destructor on return, so a load or refresh right after
// this call sees the whole text. Binary mode keeps \r and 0x1a bytes as given.
void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as an empty string, so emptiness is reported here with the file's name;
// otherwise a lost golden file would match an empty result.
std::string golden(const char *name) {
    std::string text = slurp(std::string(TNV_SOURCE_DIR) + "/foundation/tests/data/cfg/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// One line per entry: H<section>, K<key>|V<value>, V<value>, C<comment>,
// R<line> for a line kept as read, with |C<comment> for a comment on a
// header, key or value line.
std::string dump(const tnv::TNV_Cfg *cfg) {
    std::string out;
    for (uint32_t i = 0; i < cfg->count; i++) {
        const tnv::cfg_entry &e = cfg->entries[i];
        // The separator goes before every entry but the first, so an image without entries dumps
        // as "" and the expected strings need no final line end.
        if (i) out += '\n';
        // Tested first because a kept line holds its text in comment, and further down it could
        // pass for an ordinary comment entry.
        if (e.flags & tnv::CFG_KEPT) {
            out += "R" + std::string(e.comment);
            continue;
        }
        // The order of these tests matters: a key entry has a value as well, so key must be looked
        // at before value, which alone marks a continuation line.
        if (e.section) {
            out += "H" + std::string(e.section);
        } else if (e.key) {
            // The value is appended without a test, so a key entry must carry a non-null one;
            // "key=" has an empty value and dumps as "Kkey|V".
            out += "K" + std::string(e.key) + "|V" + e.value;
        } else if (e.value) {
            out += "V" + std::string(e.value);
        } else {
            // A null and an empty comment both come out as a bare "C". The continue keeps the text
            // from being added a second time as "|C".
            out += "C" + std::string(e.comment ? e.comment : "");
            continue;
        }
        if (e.comment) out += "|C" + std::string(e.comment);
    }
    return out;
}

class Cfg : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, hence the writable array and the copy into dir_ only
    // afterwards. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        char tmpl[] = "/tmp/tnv_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Write permission is restored first because a test that stops early may leave the
        // directory read-only. The chmod's own failure is ignored; the status checked is that of
        // rm.
        std::string cmd = "chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char *name) const { return dir_ + "/" + name; }

    // An image of a file holding text.
    tnv::TNV_Cfg *load(const std::string &text, const char *name = "t.ini") {
        // Loading twice under one name overwrites the first file, so tests that need two images at
        // once pass different names.
        spit(file(name), text);
        tnv::TNV_Cfg *cfg = nullptr;
        // A fatal assertion cannot be used in a function that returns a value, so a failed load is
        // only recorded here. Callers check the result for null before they use it, and own the
        // image.
        EXPECT_EQ(tnv::TNV_Cfg_init(&cfg, file(name).c_str()), 0);
        return cfg;
    }

    std::string dir_;
};

// Each text is loaded afresh and compared with its dump. The rule for ';' shows in pairs: "v=a;b"
// keeps its value whole, while "x=1;2 ;3" gives the value "1;2" and the comment "3", because a
// comment needs a blank before its ';'. Quotes hide a ';' even after a blank, and a quote that is
// never closed hides it to the end of the line.
TEST_F(Cfg, ParseLines) {
    // text is a std::string so that one case can be joined from two pieces: written as a single
    // literal, the 'b' after \x1a would be read as another hex digit.
    struct Case {
        std::string text;
        const char *entries;
    } cases[] = {
        {"a=1\r\nb=2\r\n", "Ka|V1\nKb|V2"},
        {std::string("a=1\x1a") + "b=2", "Ka|V1\nKb|V2"},
        {"\n\n\r\r\n  \t\n", ""},
        {"[ Name ]\nkey=v\n  more\n", "HName\nKkey|Vv\nVmore"},
        {"path = C:\\dir ;note\n", "Kpath|VC:\\dir|Cnote"},
        {"v=a;b\n", "Kv|Va;b"},
        {"q='x ;y' ;c\n", "Kq|V'x ;y'|Cc"},
        {"  \"a ;b\" ;c\n", "V\"a ;b\"|Cc"},
        {"x=1;2 ;3\n", "Kx|V1;2|C3"},
        {"k\t=\t v ;\n", "Kk|Vv|C"},
        {"k = ;only comment\n", "Kk|V|Conly comment"},
        {"key=\n", "Kkey|V"},
        {"key  = v  \t\n", "Kkey|Vv"},
        {"last = x   ", "Klast|Vx   "},  // no line end: trailing blanks stay
        {"[]\n[  ]\n[nobracket\nnoequals\n[s] ; hc\n", "R[]\nR[  ]\nR[nobracket\nRnoequals\nHs|C hc"},
        {"\xEF\xBB\xBF[first]\nk=v\n", "Hfirst\nKk|Vv"},  // a byte-order mark is not text
        {"\xEF\xBB\xBF", ""},
        {"#k = v\n# no equals\n", "K#k|Vv\nR# no equals"},  // only ';' starts a comment
        {"[s]junk ;not a comment\n", "Hs"},
        {"  [ind]\n\t; indented comment\n", "Hind\nC indented comment"},
        {"; a comment\n;\n", "C a comment\nC"},
        {"a = 'unterminated ;x\n", "Ka|V'unterminated ;x"},
        {"=v\n", "K|Vv"},
    };
    for (const auto &c : cases) {
        tnv::TNV_Cfg *cfg = load(c.text);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(dump(cfg), c.entries) << c.text;
        // A fresh image must have room for at least 204 more entries; the empty file, with count
        // 0, still needs a capacity of 204.
        EXPECT_GE(cfg->capacity, cfg->count + 204);
        // Loading is not an edit. If it set dirty, a commit would rewrite a file that nobody
        // changed.
        EXPECT_EQ(cfg->dirty, 0);
        tnv::TNV_Cfg_done(cfg);
    }
}

// Look-ups ignore case but report names as the file spells them: asking for "name" and "KEY"
// leaves "NAME" and "key" in the image. Of two equal keys the first one counts.
TEST_F(Cfg, FindAndGet) {
    tnv::TNV_Cfg *cfg = load(
        "top = 0\n[NAME]\nkey = first\nkey = second\nhex = -0x1F\nplus = +12abc\nempty =\n"
        "word = abc\nbig = 4294967297\nshort = 70000\nupper = 0X10\n[other]\nonly = here\n"
        "[name]\nlater = never\n");
    ASSERT_NE(cfg, nullptr);
    const char *v = nullptr;
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "name", "KEY", &v), 0);
    EXPECT_STREQ(v, "first");
    EXPECT_STREQ(cfg->cur_section, "NAME");
    EXPECT_STREQ(cfg->cur_key, "key");
    // A successful find also records in flags what kind of entry it stopped at, here a key and
    // further down a section header.
    EXPECT_EQ(cfg->flags & tnv::CFG_KIND_MASK, tnv::CFG_KIND_KEY);
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, "name", "later"), -1);  // the second [name] is never searched
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, "NAME", "only"), -1);   // only within the section
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, "missing", nullptr), -1);
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, "Other", nullptr), 0);
    EXPECT_EQ(cfg->flags & tnv::CFG_KIND_MASK, tnv::CFG_KIND_SECTION);
    EXPECT_STREQ(cfg->cur_section, "other");
    // Keys above the first header belong to no section, and a null section does not reach them;
    // iteration does.
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, nullptr, "top"), -1);

    struct Num {
        const char *key;
        int32_t value;
    } nums[] = {{"hex", -31}, {"plus", 12}, {"empty", 0}, {"word", 0}, {"big", 1}, {"upper", 16}};
    // The numbers show how text converts: "-0x1F" is -31, "+12abc" stops at the 'a' and gives 12,
    // and 4294967297 is 2^32 + 1, of which the low 32 bits leave 1. Empty and non-numeric values
    // give 0 and still count as found.
    for (const auto &n : nums) {
        // Started at 99, a value no case expects, so that a getter which reports success without
        // storing anything is caught even where the answer is 0.
        int32_t got = 99;
        EXPECT_EQ(tnv::TNV_Cfg_getlong(cfg, "name", n.key, &got), 0) << n.key;
        EXPECT_EQ(got, n.value) << n.key;
    }
    int16_t s = 0;
    EXPECT_EQ(tnv::TNV_Cfg_getshort(cfg, "name", "short", &s), 0);
    // 70000 does not fit in 16 bits; the low half, 70000 - 65536 = 4464, must come back.
    EXPECT_EQ(static_cast<uint16_t>(s), 70000 & 0xFFFF);
    // When the key is absent the caller's variable keeps its old value, so a default can be set
    // before the call.
    int32_t n = 5;
    EXPECT_EQ(tnv::TNV_Cfg_getlong(cfg, "name", "absent", &n), -1);
    EXPECT_EQ(n, 5);
    tnv::TNV_Cfg_done(cfg);
}

// Walks an image entry by entry and writes down the position that each step leaves in it.
TEST_F(Cfg, Iteration) {
    tnv::TNV_Cfg *cfg = load("; c\nlead = 1\n[S] ;x\na = 1\n  cont\n; skipped\n[T]\n");
    ASSERT_NE(cfg, nullptr);
    std::vector<std::string> seen;
    ASSERT_EQ(tnv::TNV_Cfg_rewind(cfg), 0);
    while (tnv::TNV_Cfg_nextentry(cfg) == 0) {
        int kind = cfg->flags & tnv::CFG_KIND_MASK;
        std::string s = std::to_string(kind) + ":" + (cfg->cur_section ? cfg->cur_section : "-") + ":" +
                        (cfg->cur_key ? cfg->cur_key : "-") + ":" + (cfg->cur_value ? cfg->cur_value : "-");
        seen.push_back(s);
    }
    // Kind 1 is a header, 2 a key line and 3 a continuation line. Both comment lines are passed
    // over, the key before [S] has no section, and the continuation shows no key although it
    // follows "a".
    std::vector<std::string> want = {"2:-:lead:1", "1:S:-:-", "2:S:a:1", "3:S:-:cont", "1:T:-:-"};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(cfg->flags & tnv::CFG_AT_END);
    // The end is sticky, even when entries are added, until a rewind.
    EXPECT_EQ(tnv::TNV_Cfg_nextentry(cfg), -1);
    EXPECT_EQ(tnv::TNV_Cfg_rewind(cfg), 0);
    EXPECT_EQ(tnv::TNV_Cfg_nextentry(cfg), 0);
    EXPECT_STREQ(cfg->cur_key, "lead");
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, KeyLinesOfASection) {
    tnv::TNV_Cfg *cfg = load("[S]\na = 1\n  cont\n; note\nb =\n[T]\nc = 3\n[s]\nlater = 4\n");
    ASSERT_NE(cfg, nullptr);
    std::vector<std::pair<std::string, std::string>> lines;
    // Only the first section of the name counts, and it ends at the next header.
    ASSERT_TRUE(tnv::TNV_Cfg_keylines(cfg, "s", &lines));
    // The continuation and the comment are left out, while a key with an empty value is still
    // listed. "later" is missing because it stands under the second section of that name.
    std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", ""}};
    EXPECT_EQ(lines, want);
    lines.clear();
    ASSERT_TRUE(tnv::TNV_Cfg_keylines(cfg, "T", &lines));
    want = {{"c", "3"}};
    EXPECT_EQ(lines, want);
    // A section that is not found must leave the caller's vector alone, so it still holds the pair
    // from [T].
    EXPECT_FALSE(tnv::TNV_Cfg_keylines(cfg, "absent", &lines));
    EXPECT_EQ(lines, want);
    EXPECT_FALSE(tnv::TNV_Cfg_keylines(nullptr, "S", &lines));
    tnv::TNV_Cfg_done(cfg);
}

// The edits run in order on one image and build on each other: the last one needs the [Delta] that
// an earlier one created. The file is compared once, after all of them.
TEST_F(Cfg, EditsAndCommitLayout) {
    tnv::TNV_Cfg *cfg = load(golden("edit_in.ini"));
    ASSERT_NE(cfg, nullptr);
    // A null value deletes the key, and a null key deletes the whole section. Deleting something
    // that is absent succeeds and changes nothing.
    struct Edit {
        const char *section, *key, *value;
        bool dirties;
    } edits[] = {
        {"alpha", "NAME", "A2", true},      // first key of that name, any case
        {"Beta", nullptr, nullptr, true},   // section with the separators above it
        {"Alpha", "new", "n", true},        // inserted just before the next header
        {"Gamma", "last", nullptr, true},   // with the blank-led comment above it
        {"Gamma", "k", "v", false},         // same value: no change
        {"Delta", "d", "4", true},          // new section at the end
        {"Nope", "x", nullptr, false},      // absent section: nothing
        {"Nope", nullptr, nullptr, false},
        {"Gamma", "absent", nullptr, false},
        {"Gamma", "added", "yes", true},    // before [Delta]
        {"delta", "e", "5", true},          // last section: at the end
    };
    for (const auto &e : edits) {
        // Cleared before every edit, so that the flag tells about this edit alone and not about an
        // earlier one.
        cfg->dirty = 0;
        EXPECT_EQ(tnv::TNV_Cfg_write(cfg, e.section, e.key, e.value), 0) << e.section;
        EXPECT_EQ(cfg->dirty, e.dirties ? 1 : 0) << e.section << " " << (e.key ? e.key : "-");
    }
    // The loop keeps clearing the flag and a commit skips a clean image, so it is set by hand; the
    // write then does not depend on which edit comes last in the table.
    cfg->dirty = 1;
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(slurp(file("t.ini")), golden("edit_out.ini"));
    EXPECT_EQ(tnv::TNV_Cfg_write(cfg, nullptr, "k", "v"), -1);
    tnv::TNV_Cfg_done(cfg);

    // The layout reads back as the same entries.
    tnv::TNV_Cfg *again = nullptr;
    ASSERT_EQ(tnv::TNV_Cfg_init(&again, file("t.ini").c_str()), 0);
    const char *v;
    EXPECT_EQ(tnv::TNV_Cfg_getstring(again, "Alpha", "new", &v), 0);
    EXPECT_STREQ(v, "n");
    tnv::TNV_Cfg_done(again);
}

TEST_F(Cfg, CommentBlocksStayWithTheirHeader) {
    tnv::TNV_Cfg *cfg = load(golden("layout_in.ini"));
    ASSERT_NE(cfg, nullptr);
    // With section, key and value null and only a comment given, the stored entry is a bare
    // comment line. It also makes the image dirty, without which the commit would write nothing.
    ASSERT_EQ(tnv::TNV_Cfg_storeentry(cfg, nullptr, nullptr, nullptr, "appended", 1), 0);
    EXPECT_EQ(cfg->dirty, 1);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    EXPECT_EQ(slurp(file("t.ini")), golden("layout_out.ini"));
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, Merge) {
    tnv::TNV_Cfg *base = load(golden("merge_base.ini"), "base.ini");
    // Saved under its own name, since the commit of base is compared with base.ini later.
    tnv::TNV_Cfg *other = load(golden("merge_other.ini"), "other.ini");
    ASSERT_NE(base, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(tnv::cfg_merge(base, other), 0);
    EXPECT_EQ(base->dirty, 1);
    tnv::TNV_Cfg_done(other);  // merged entries are copies
    ASSERT_EQ(tnv::TNV_Cfg_commit(base), 0);
    EXPECT_EQ(slurp(file("base.ini")), golden("merge_out.ini"));
    // Merging an image into itself changes nothing but is allowed.
    ASSERT_EQ(tnv::cfg_merge(base, base), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(base), 0);
    EXPECT_EQ(slurp(file("base.ini")), golden("merge_out.ini"));
    tnv::TNV_Cfg_done(base);
}

// Lines that are not entries stay in the file through every edit, but no
// look-up, iteration or merge sees them; deleting their section takes them.
TEST_F(Cfg, UnparsedLinesAreKeptInPlace) {
    tnv::TNV_Cfg *cfg = load(
        "noise before\n[a]\nx = 1\nstray words\n  [half\ny = 2\n[b]\njunk\nz = 3\n[c]\n[c2\nw = 4\n");
    tnv::TNV_Cfg *other = load("[a]\nx = 9\nother junk\n[d]\nalso junk\nq = 1\n", "other.ini");
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(other, nullptr);

    std::string seen;
    tnv::TNV_Cfg_rewind(cfg);
    while (tnv::TNV_Cfg_nextentry(cfg) == 0)
        seen += (cfg->cur_key ? std::string(cfg->cur_key) : "[" + std::string(cfg->cur_section) + "]") + " ";
    // "[c2" has no closing bracket and so opens no section: w is still a key of [c]. The other
    // unparsed lines leave no trace in the walk.
    EXPECT_EQ(seen, "[a] x y [b] z [c] w ");
    const char *v = nullptr;
    EXPECT_EQ(tnv::TNV_Cfg_find(cfg, "a", "stray words"), -1);
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "a", "y", &v), 0);
    EXPECT_STREQ(v, "2");

    struct {
        const char *section, *key, *value;
    } edits[] = {{"a", "y", "3"}, {"b", nullptr, nullptr}, {"c", "v", "5"}};
    for (const auto &e : edits) EXPECT_EQ(tnv::TNV_Cfg_write(cfg, e.section, e.key, e.value), 0) << e.section;
    ASSERT_EQ(tnv::cfg_merge(cfg, other), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    // x takes the 9 from other in its old place, y has the edited 3, and [b] is gone together with
    // its "junk". v follows w at the end of [c], after the kept "[c2". [d] arrives without "also
    // junk", because unparsed lines are not merged.
    EXPECT_EQ(slurp(file("t.ini")),
              "noise before\n[a]\nx = 9\nstray words\n  [half\ny = 3\n\n[c]\n[c2\nw = 4\nv = 5\n\n[d]\nq = 1\n");
    tnv::TNV_Cfg_done(other);
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, RefreshAnswers) {
    std::string path = file("r.ini");
    spit(path, "[s]\nk = one\n");
    tnv::TNV_Cfg *cfg = nullptr;
    ASSERT_EQ(tnv::TNV_Cfg_init(&cfg, path.c_str()), 0);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 0);  // unchanged

    // Fixed times make the outcome independent of the clock and of how finely the file system
    // stamps files. The assertion inside leaves only the lambda, not the test.
    auto set_mtime = [&](time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    };
    const char *v;
    set_mtime(1000000);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 0);  // new time, same content: the digest says unchanged

    spit(path, "[s]\nk = three\n");
    // Set back to the time the file had at the last refresh, so that the new size, two bytes more,
    // is what gives the change away.
    set_mtime(1000000);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 1);
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", "k", &v), 0);
    EXPECT_STREQ(v, "three");

    spit(path, "[s]\nk = thrEE\n");  // same size and time: not seen
    set_mtime(1000000);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 0);

    // After a commit the file's new time alone is no change.
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", "four"), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    // The new time forces a look at the content. It matches only because the commit updated what
    // the image remembers of its file; measured against the state before the commit, "four" would
    // count as a change.
    set_mtime(2000000);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 0);
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", "k", &v), 0);
    EXPECT_STREQ(v, "four");

    // A dirty image is replaced by the file.
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", "lost"), 0);
    // The file has not changed since the commit, yet the answer is 1: the unsaved "lost" is
    // dropped and the file's "four" comes back. Callers must commit before a refresh if they want
    // to keep their edits.
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), 1);
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", "k", &v), 0);
    EXPECT_STREQ(v, "four");

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(cfg), -1);
    // The image stays usable after a failed refresh.
    EXPECT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", "k", &v), 0);
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, InitFailuresAndCreate) {
    // A non-null start value shows that a failed init sets the pointer to null itself, so callers
    // may test the pointer as well as the result.
    tnv::TNV_Cfg *cfg = reinterpret_cast<tnv::TNV_Cfg *>(1);
    EXPECT_EQ(tnv::TNV_Cfg_init(&cfg, file("missing.ini").c_str()), -1);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(tnv::TNV_Cfg_init(&cfg, dir_.c_str()), -1);  // a directory
    EXPECT_EQ(cfg, nullptr);
    // With 1 as the last argument a missing file is no error: it is created at once, empty, and
    // the image starts without entries.
    ASSERT_EQ(tnv::TNV_Cfg_init2(&cfg, file("new.ini").c_str(), 1), 0);
    EXPECT_EQ(cfg->count, 0u);
    EXPECT_EQ(access(file("new.ini").c_str(), F_OK), 0);
    EXPECT_EQ(tnv::TNV_Cfg_commit(cfg), 0);  // clean: writes nothing
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", "v"), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    EXPECT_EQ(slurp(file("new.ini")), "[s]\nk = v\n");
    tnv::TNV_Cfg_done(cfg);
    tnv::TNV_Cfg_done(nullptr);
    EXPECT_EQ(tnv::TNV_Cfg_refresh(nullptr), -1);
    EXPECT_EQ(tnv::TNV_Cfg_find(nullptr, "s", nullptr), -1);
}

// An embedded line end would split one entry into several lines at the next commit, so such text
// is refused in every position: section, key, value and comment.
TEST_F(Cfg, LineEndsAreRefused) {
    tnv::TNV_Cfg *cfg = load("[s]\nk = v\n");
    ASSERT_NE(cfg, nullptr);
    // The third literal is in two parts because \x1a followed directly by 'b' would be read as one
    // longer hex escape.
    const char *bad[] = {"a\nb", "a\rb", "a\x1a" "b"};
    for (const char *b : bad) {
        EXPECT_EQ(tnv::TNV_Cfg_write(cfg, b, "k", "v"), -1);
        EXPECT_EQ(tnv::TNV_Cfg_write(cfg, "s", b, "v"), -1);
        EXPECT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", b), -1);
        EXPECT_EQ(tnv::TNV_Cfg_storeentry(cfg, nullptr, nullptr, nullptr, b, 1), -1);
        EXPECT_EQ(tnv::TNV_Cfg_storeentry(cfg, b, nullptr, nullptr, nullptr, 1), -1);
    }
    // A refusal must come before any change: the image is still clean and holds just its header
    // and its one key.
    EXPECT_EQ(cfg->dirty, 0);
    EXPECT_EQ(cfg->count, 2u);
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, LongLinesAreWrittenWhole) {
    tnv::TNV_Cfg *cfg = load("[s]\n");
    ASSERT_NE(cfg, nullptr);
    std::string longval(10000, 'x');
    // The distinct ending shows up a value that was cut short, which a run of equal characters
    // would make harder to see.
    longval += "end";
    std::string longkey(5000, 'k');
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "v", longval.c_str()), 0);
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", longkey.c_str(), "1"), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    tnv::TNV_Cfg_done(cfg);
    cfg = nullptr;
    // Reading the file back tests both directions: lines of over 5000 and 10000 characters must be
    // written in one piece and also parsed in one piece.
    ASSERT_EQ(tnv::TNV_Cfg_init(&cfg, file("t.ini").c_str()), 0);
    const char *v;
    ASSERT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", "v", &v), 0);
    EXPECT_EQ(std::string(v), longval);
    ASSERT_EQ(tnv::TNV_Cfg_getstring(cfg, "s", longkey.c_str(), &v), 0);
    EXPECT_STREQ(v, "1");
    tnv::TNV_Cfg_done(cfg);
}

TEST_F(Cfg, CommitIsAtomicAndKeepsTheFile) {
    // The file is a symlink into another directory: the link stays, its
    // target gets the new text with its mode, and no temporary is left.
    std::string realdir = file("real");
    ASSERT_EQ(mkdir(realdir.c_str(), 0755), 0);
    std::string target = realdir + "/target.ini";
    spit(target, "[s]\nk = v\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // Only root may give a file to another owner, so the ownership checks are limited to a run as
    // root.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 12345, 54321), 0);
    }
    std::string link = file("link.ini");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    tnv::TNV_Cfg *cfg = nullptr;
    ASSERT_EQ(tnv::TNV_Cfg_init(&cfg, link.c_str()), 0);
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", "new"), 0);
    ASSERT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    struct stat st;
    // lstat looks at the link itself, while the stat below follows it to the target. A commit that
    // put its new file at the link's own path would fail here.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 54321u);
    }
    EXPECT_EQ(slurp(target), "[s]\nk = new\n");
    // ls -A also lists names that begin with a dot, though not "." and "..", so a hidden temporary
    // would be counted. One line means target.ini alone.
    std::string listing = "ls -A '" + realdir + "' | wc -l";
    FILE *p = popen(listing.c_str(), "r");
    int files = 0;
    ASSERT_EQ(fscanf(p, "%d", &files), 1);
    pclose(p);
    EXPECT_EQ(files, 1);

    // A commit that cannot write says so and keeps the image dirty. (The
    // directory is removed, since root may write into read-only ones.)
    ASSERT_EQ(tnv::TNV_Cfg_write(cfg, "s", "k", "newer"), 0);
    // rmdir accepts only an empty directory, so the target goes first. The link now points
    // nowhere.
    ASSERT_EQ(unlink(target.c_str()), 0);
    ASSERT_EQ(rmdir(realdir.c_str()), 0);
    EXPECT_EQ(tnv::TNV_Cfg_commit(cfg), -1);
    EXPECT_EQ(cfg->dirty, 1);
    ASSERT_EQ(mkdir(realdir.c_str(), 0755), 0);
    // Because the failed commit left the image dirty, a plain retry writes it. The target is
    // created anew through the link, although no file was there.
    EXPECT_EQ(tnv::TNV_Cfg_commit(cfg), 0);
    EXPECT_EQ(slurp(target), "[s]\nk = newer\n");
    tnv::TNV_Cfg_done(cfg);

    if (!root) {
        // A read-only location.
        tnv::TNV_Cfg *ro = load("[s]\n", "ro.ini");
        ASSERT_NE(ro, nullptr);
        ASSERT_EQ(tnv::TNV_Cfg_write(ro, "s", "k", "v"), 0);
        // ro.ini itself stays writable; the missing write permission on its directory alone must
        // make the commit fail.
        ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
        EXPECT_EQ(tnv::TNV_Cfg_commit(ro), -1);
        EXPECT_EQ(ro->dirty, 1);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        tnv::TNV_Cfg_done(ro);
    }
}

}  // namespace
