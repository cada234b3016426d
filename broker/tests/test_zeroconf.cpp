// The announcement's text: normalisation of [Zero Config] attribute texts,
// the TXT record cut, and the responder layer's name conversions.
#include <cstdlib>
#include <cstring>

#include "broker/mdnslayer.h"
#include "broker/rendezvous.h"
#include "broker/rulebook/rulebook.h"
#include "broker/tests/rbtest.h"
#include "foundation/tnvalloc.h"

using tnvtest::LogCapture;

namespace {

// Runs one publication entry through zeroconfig_reparse_dsn and returns the text to announce. The
// log capture opens before the call, so *warnings receives what the call logged, in order, and the
// tests can compare whole lists. The entry starts zeroed, so the check on z.normalised shows that
// the call itself set the mark.
std::string normalised(const char *name, const char *text, std::vector<std::string> *warnings) {
    tnv::zeroconfig_entry z{};
    z.name = tnv::s_strdup(name);
    z.attributes = tnv::s_strdup(text);
    LogCapture log;
    std::string out = tnv::zeroconfig_reparse_dsn(&z);
    EXPECT_EQ(z.normalised, 1);
    *warnings = log.lines();
    std::free(z.name);
    std::free(z.attributes);
    return out;
}

const char HEAD[] = "in the Zero Config publication for ";

// The cases pin which attributes are renamed, kept or dropped. DSN, Host and a bare word are
// dropped with a warning, "=v" silently, while the unrecognised Colour and the obsolete
// ServerOptions draw a warning but stay. Braces shield a semicolon from splitting, yet a PWD
// inside them is still removed. ServerType is added from the entry's name unless the text gave
// one, as SVT=odbc does.
TEST(ZeroConfText, Normalisation) {
    struct Case {
        const char *name, *text, *published;
        std::vector<std::string> warnings;  // after the heading line
    } cases[] = {
        {"Sales", "DSN=x;DB=sales;User=bob", "Database=sales;UID=bob;ServerType=Sales",
         {" the 'DSN' attribute is not valid in this context"}},
        {"S", "SVT=odbc;db=a", "ServerType=odbc;Database=a", {}},
        {"Quoted", "\"DB=q;UserName=u\"", "Database=q;UID=u;ServerType=Quoted", {}},
        {"Braced", "Options={a;b};ConnectOptions={x=1}", "Options={a;b};Options={x=1};ServerType=Braced", {}},
        {"Secret", "DB=s;Password=p1;pwd=p2;Options={UID=a;PWD=b};UID=c",
         "Database=s;Options={UID=a};UID=c;ServerType=Secret",
         {" the 'Password' attribute is not published for security reasons",
          " the 'pwd' attribute is not published for security reasons",
          " the 'PWD' attribute is not published for security reasons"}},
        {"Odd", "Colour=red;ServerOptions=x;=v;novalue;Host=h", "Colour=red;ServerOptions=x;ServerType=Odd",
         {" the 'Colour' attribute was not recognized (probably incorrect)", " the 'ServerOptions' attribute is obsolete",
          " the 'novalue' attribute is not valid in this context",
          " the 'Host' attribute is not valid in this context"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> w;
        EXPECT_EQ(normalised(c.name, c.text, &w), c.published) << c.text;
        std::vector<std::string> expected;
        // The heading is logged only when a warning follows it, so a text without complaints must
        // leave the log empty.
        if (!c.warnings.empty()) {
            expected.push_back(std::string(HEAD) + c.name + ":");
            expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        }
        EXPECT_EQ(w, expected) << c.text;
    }
}

// The running length (names, values and two characters per attribute)
// counts the names as written: DB is counted as Database. 225 characters
// of value leave exactly 254 for Database, UID=u and ServerType=L; one more
// and the appended ServerType is left out (counted as given, DB, it would
// still fit).
TEST(ZeroConfText, LengthLimitCountsWrittenNames) {
    struct Case {
        size_t value;
        bool server_type;
    } cases[] = {{225, true}, {226, false}};
    // With 225 characters the sum is 8+225+2 for Database, 3+1+2 for UID and 10+1+2 for
    // ServerType: 235+6+13 = 254. With 226 it reaches 255 and ServerType no longer fits.
    for (const Case &c : cases) {
        std::string v(c.value, 'v');
        std::vector<std::string> w;
        std::string out = normalised("L", ("DB=" + v + ";UID=u").c_str(), &w);
        std::string expected = "Database=" + v + ";UID=u" + (c.server_type ? ";ServerType=L" : "");
        EXPECT_EQ(out, expected) << c.value;
        std::vector<std::string> warned;
        if (!c.server_type)
            warned = {std::string(HEAD) + "L:", " the 'ServerType' attribute exceeds the maximum allowed length"};
        EXPECT_EQ(w, warned) << c.value;
    }
}

TEST(ZeroConfText, AtMost51Attributes) {
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "x=;";
    std::vector<std::string> w;
    std::string out = normalised("N", text.c_str(), &w);
    size_t n = 0;
    // Stepping one character past each match is enough, as "x=" cannot overlap itself.
    // ServerType=N does not contain it, so only the repeated attributes are counted.
    for (size_t p = 0; (p = out.find("x=", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 51u);
}

// The result counts the leading length byte as well as the text: an empty text gives 1, and 255
// characters fill 256 bytes without a message. From 256 characters on the size stays at 256 and
// the cut is logged.
TEST(ZeroConfText, TxtRecordCutAt255) {
    struct Case {
        size_t length;
        size_t data;
        bool logged;
    } cases[] = {{0, 1, false}, {255, 256, false}, {256, 256, true}, {400, 256, true}};
    for (const Case &c : cases) {
        std::string text(c.length, 'x');
        uint8_t out[tnv::RENDEZVOUS_MAX_TXT + 1];
        LogCapture log;
        EXPECT_EQ(tnv::rendezvous_txt("Long", text.c_str(), out), c.data) << c.length;
        EXPECT_EQ(out[0], c.data - 1);
        EXPECT_EQ(log.contains("the rendezvous registration for Long is too long (max. 256)"), c.logged);
    }
}

TEST(ResponderNames, Conversions) {
    tnv::domainlabel l;
    // A label holds at most 63 bytes after its length byte, so 63 and 64 sit on either side of the
    // limit.
    EXPECT_NE(tnv::ConvertCStringToDomainLabel(std::string(63, 'a').c_str(), &l), nullptr);
    EXPECT_EQ(l.c[0], 63);
    EXPECT_EQ(tnv::ConvertCStringToDomainLabel(std::string(64, 'a').c_str(), &l), nullptr);

    // The wire form puts a length byte before each label and a zero byte at the end, hence the
    // explicit string sizes: 1+7+1+4+1 = 14 for the first case. An escaped dot stays inside its
    // label, and a final dot changes nothing. The literals for "a.b" and "c" are split after the
    // hex escape, which would otherwise take the letter as another digit.
    struct Case {
        std::string text;
        bool ok;
        std::string wire;
    } cases[] = {
        {"_tnvrqb._tcp.", true, std::string("\x07_tnvrqb\x04_tcp\0", 14)},
        {"local", true, std::string("\x05local\0", 7)},
        {"a\\.b.c", true, std::string("\x03" "a.b\x01" "c\0", 7)},
        {"a..b", false, ""},
        {std::string(64, 'x') + ".local", false, ""},
        {std::string(200, 'x'), false, ""},
    };
    for (const Case &c : cases) {
        tnv::domainname n;
        tnv::domainname *r = tnv::ConvertCStringToDomainName(c.text.c_str(), &n);
        EXPECT_EQ(r != nullptr, c.ok) << c.text;
        if (r && c.ok) {
            // Only the expected number of bytes is compared, since the name's buffer may be longer
            // than the name in it.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(n.c), c.wire.size()), c.wire) << c.text;
        }
    }
}

}  // namespace
