// Driver parameters, SQLGetInfo answers and the parameter conversion table
// of a connection, through the real tdsagent and the TDS test server.
#include "agents/tds/tests/agentrun.h"

using namespace agenttest;
using namespace tnv;

namespace {

// Base identifiers to which a test adds a SQLGetInfo type in the low 16 bits, once per value kind:
// INT_INFO + 44 is 0x2204002C and TEXT_INFO + 44 is 0x2104002C.
constexpr uint32_t TEXT_INFO = 0x21040000, INT_INFO = 0x22040000;

// Each test gets its own server, agent and open connection. The member order matters: client is
// built from agent.port, so agent must be declared before it, and destruction runs the other way
// round.
struct Fixture {
    TdsServer srv;
    Agent agent;
    Client client;
    handle_t server = 0;
    Client::ConnectReply conn;
    Fixture(const std::string &identity, const std::vector<std::string> &args = {},
            const std::vector<std::string> &env = {}, const std::string &version = "7.4")
        : srv(identity), agent(args, 0, "tdsagent", env), client(agent.port)
    {
        EXPECT_EQ(client.server(&server), TNV_OK);
        conn = client.connect(server, to_server(srv.port, version));
        // gtest's ASSERT macros cannot be used in a constructor, so a failed connect is reported
        // here and the test body still runs.
        EXPECT_EQ(conn.status, TNV_OK) << conn.message;
    }
};

// One integer query and its expected outcome. For a refused identifier the value counts too: the
// reply must bring 0.
struct IntParam {
    uint32_t id;
    int32_t status;
    int32_t value;
};
const IntParam intParams[] = {
    {0x22010001, TNV_OK, 2230671}, {0x22010002, TNV_OK, 1}, {0x22010003, TNV_OK, 1},  {0x22010004, TNV_OK, 1},
    {0x22010005, TNV_OK, 1},       {0x22010006, TNV_OK, 1}, {0x22010008, TNV_OK, 1},  {0x22010009, TNV_OK, 1000},
    {0x2201000A, TNV_OK, 0},       {0x2201000B, TNV_OK, 0}, {0x2201000E, TNV_OK, 1},  {0x22010011, TNV_OK, 3551},
    {0x22010012, TNV_OK, 1},       {0x22010013, TNV_OK, 0}, {0x22010014, TNV_OK, 1},  {0x22010015, TNV_OK, 1},
    {0x22030000, TNV_OK, 1},       {0x22030001, TNV_OK, 0}, {0x2203006C, TNV_OK, 2},
    {0x22010099, TNV_ERR_NOT_SUPPORTED, 0}, {0x22030099, TNV_ERR_NOT_SUPPORTED, 0},
};

TEST(AgentParameters, ConnectionParametersAnswer)
{
    Fixture f("mssql");
    for (const IntParam &p : intParams) {
        SCOPED_TRACE(p.id);
        // No row expects -1, so a value that was never written cannot pass for an answer of 0.
        int32_t v = -1;
        EXPECT_EQ(f.client.get(f.conn.connection, p.id, nullptr, &v), p.status);
        EXPECT_EQ(v, p.value);
    }
    std::string db;
    EXPECT_EQ(f.client.get(f.conn.connection, 0x2101000D, &db), TNV_OK);
    EXPECT_EQ(db, "demo");
    // The server class answers nothing; an unknown handle answers 21.
    int32_t v = 0;
    EXPECT_EQ(f.client.get(f.server, 0x12010001, nullptr, &v), TNV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(f.client.get(0xBBBB0123, 0x22010001, nullptr, &v), TNV_ERR_INVALID_ARG);
    // A text query the driver refuses answers its status with an empty text.
    int16_t kind = 0;
    // db still holds "demo" from the query above, so the empty text checked below cannot be a
    // leftover.
    EXPECT_EQ(f.client.get(f.conn.connection, 0x21010099, &db, nullptr, &kind), TNV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(kind, PARAMVAL_TEXT);
    EXPECT_EQ(db, "");
}

TEST(AgentParameters, NoautocommitOptionChangesTheSupportMask)
{
    Fixture f("mssql", {"+noautocommit"});
    int32_t v = 0;
    EXPECT_EQ(f.client.get(f.conn.connection, 0x22010011, nullptr, &v), TNV_OK);
    // The table above has 3551 (0xDDF) for this identifier without the option; 3295 (0xCDF) is the
    // same mask with the single bit 0x100 cleared.
    EXPECT_EQ(v, 3295);
    EXPECT_EQ(f.client.get(f.conn.connection, 0x22030000, nullptr, &v), TNV_OK);
    EXPECT_EQ(v, 0);
    // The session was switched to manual commit at connect.
    int spid = f.srv.logins().begin()->first;
    auto b = f.srv.batches(spid);
    // Both statements must arrive as one batch with exactly this text; its place among the other
    // batches is left open.
    EXPECT_NE(std::find(b.begin(), b.end(), "if @@trancount>0 commit transaction\nset implicit_transactions on"),
              b.end());
}

// One step of a sequence, not a case on its own: all rows run on the same connection, so a row's
// expected batch and value can depend on the rows before it.
struct SetCase {
    uint32_t id;
    int32_t value;
    int32_t status;
    uint32_t readBack;  // 0: nothing to read
    int32_t expect;
    const char *batch;  // the last batch the server received after it; "" for none
};
// Order matters. Level 3 is refused and leaves the 4 set before it. Turning 0x22030000 back to 1
// then sends that level 4 as repeatable read. With it at 1, setting level 8 still reads back 8,
// but the server is sent read committed. 0x22030001 reads back 5 as 1 and sends nothing.
const SetCase setCases[] = {
    {0x2201000C, 3, TNV_OK, 0, 0, ""},
    {0x22030000, 0, TNV_OK, 0x22030000, 0, "set transaction isolation level read committed"},
    {0x2203006C, 8, TNV_OK, 0x2203006C, 8, "set transaction isolation level serializable"},
    {0x2203006C, 1, TNV_OK, 0x2203006C, 1, "set transaction isolation level read uncommitted"},
    {0x2203006C, 4, TNV_OK, 0x2203006C, 4, "set transaction isolation level repeatable read"},
    {0x2203006C, 3, TNV_ERR_NOT_CAPABLE, 0x2203006C, 4, ""},
    {0x22030000, 1, TNV_OK, 0x22030000, 1, "set transaction isolation level repeatable read"},
    {0x2203006C, 8, TNV_OK, 0x2203006C, 8, "set transaction isolation level read committed"},  // autocommit
    {0x22030001, 5, TNV_OK, 0x22030001, 1, ""},
    {0x22030001, 0, TNV_OK, 0x22030001, 0, ""},
    {0x22030099, 1, TNV_ERR_NOT_CAPABLE, 0, 0, ""},
};

TEST(AgentParameters, SettableOptions)
{
    Fixture f("mssql");
    int spid = f.srv.logins().begin()->first;
    for (const SetCase &k : setCases) {
        SCOPED_TRACE(std::to_string(k.id) + "=" + std::to_string(k.value));
        // The count shows that a batch is new, which its text alone cannot: when 0x22030000 goes
        // back to 1, the last batch is already "repeatable read" from the level 4 row.
        size_t before = f.srv.batches(spid).size();
        EXPECT_EQ(f.client.set_int(f.conn.connection, k.id, k.value), k.status);
        auto b = f.srv.batches(spid);
        if (*k.batch) {
            ASSERT_GT(b.size(), before);
            // Just the last batch is compared, so a setting may send others ahead of it.
            EXPECT_EQ(b.back(), k.batch);
        } else {
            EXPECT_EQ(b.size(), before);
        }
        // Refused settings are read back as well where the row names an identifier, to show that
        // the old value stands.
        if (k.readBack) {
            int32_t v = -1;
            EXPECT_EQ(f.client.get(f.conn.connection, k.readBack, nullptr, &v), TNV_OK);
            EXPECT_EQ(v, k.expect);
        }
    }
    // The server class changes nothing; a value kind of 3 never reaches the
    // driver.
    EXPECT_EQ(f.client.set_int(f.server, 0x12030000, 1), TNV_ERR_NOT_CAPABLE);
    // The kind is the second hex digit: this identifier differs from the settable 0x22030000 there
    // alone. The status differs too, since an unknown option of kind 2, 0x22030099, gets
    // TNV_ERR_NOT_CAPABLE.
    EXPECT_EQ(f.client.set_int(f.conn.connection, 0x23030000, 1), TNV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(f.client.set_int(0xBBBB0077, 0x22030000, 1), TNV_ERR_INVALID_ARG);
}

// SQLGetInfo integer answers, by answer (NULLs sort low on SQL Server and
// Sybase: 85 is SQL_NC_LOW).
struct InfoInts {
    int32_t value;
    std::vector<uint16_t> types;
};
// These answers hold for both server identities. Each type listed here must also answer an empty
// text, so a type with a real text belongs in infoTexts instead.
const InfoInts infoInts[] = {
    {0, {0, 3, 4, 5, 22, 53, 57, 58, 62, 63, 66, 76, 80, 83, 84, 100, 102, 105, 106, 108, 112, 117, 119, 121, 122,
         123, 124, 125, 126, 127, 128, 129, 130, 133, 135, 136, 137, 138, 139, 140, 142, 148, 149, 156, 157, 161,
         165, 166, 10001, 10022}},
    {1, {1, 9, 12, 23, 24, 46, 48, 75, 78, 85, 92, 114, 116, 118, 141, 143, 152, 154}},
    {2, {15, 26, 74, 120, 153, 159, 10021}},
    {3, {28, 86, 88, 93, 96, 131, 134, 170}},
    {6, {164}}, {7, {51, 81, 155, 172}}, {9, {43, 163}}, {15, {72}}, {16, {97, 98, 99}},
    {30, {30, 32, 33, 34, 35, 107, 10005}}, {31, {44, 79, 91, 95}}, {32, {31}}, {63, {169}}, {74, {82}},
    {127, {115, 65003}}, {191, {8}}, {250, {101}}, {510, {109, 110}}, {1615, {167}}, {1962, {104}},
    {3072, {71}}, {7536, {158}}, {7687, {160}}, {7745, {146}}, {7749, {144}}, {7759, {150}},
    {12408, {59, 60, 64}}, {13849, {132}}, {15736, {61, 65, 68}}, {15737, {55}}, {20611, {147}},
    {20619, {168}}, {20715, {151}}, {24827, {145}}, {30128, {162}}, {0x20C00, {67}}, {0x42D19, {54, 69}},
    {0x60F01, {56, 70}}, {0x6FFFF, {50}}, {0xFFFFF, {52}}, {0xFFFFFF, {49}},
};

struct InfoText {
    uint16_t type;
    const char *mssql;
    const char *sybase;  // NULL: as mssql
};
// Texts are compared exactly, so the space at the end of "MS SQL Server " is part of the answer.
// Each of these types must answer 0 when asked as an integer.
const InfoText infoTexts[] = {
    {2, " ", nullptr},          {6, "tdsagent", nullptr},         {7, "1.00.0000", nullptr},
    {10, "03.50.0000", nullptr}, {13, "SQL Server", "SYBASE"},    {14, "\\", nullptr},
    {16, "demo", nullptr},       {17, "MS SQL Server ", "Sybase (DB-Lib)"},
    {18, "10.50.1600", "12.05.0000"}, {25, "N", nullptr},         {29, "\"", nullptr},
    {39, "Owner", nullptr},      {40, "Stored Procedure", nullptr}, {41, ".", nullptr},
    {42, "Database", nullptr},   {45, "Table", nullptr},          {77, "03.51", nullptr},
    {94, "#@", nullptr},         {19, "Y", nullptr},  {20, "Y", nullptr},  {21, "Y", nullptr},
    {27, "Y", nullptr},          {36, "Y", nullptr},  {37, "Y", nullptr},  {38, "Y", nullptr},
    {73, "Y", nullptr},          {87, "Y", nullptr},  {111, "Y", nullptr}, {10002, "Y", nullptr},
    {10003, "Y", nullptr},       {11, "N", nullptr},  {90, "N", nullptr},  {103, "N", nullptr},
    {113, "Y", nullptr},         {89, "", nullptr},   {10000, "", nullptr}, {10004, "", nullptr},
};
// Several of these sit right beside answered types, such as 171 and 173 around 172, or 65002 and
// 65004 around 65003, so answering by range instead of by type would fail.
const uint16_t unanswered[] = {171, 173, 369, 9999, 10006, 10020, 10023, 65002, 65004};

TEST(AgentParameters, GetInfoAnswersEveryListedType)
{
    for (const char *identity : {"mssql", "ase125"}) {
        SCOPED_TRACE(identity);
        bool ms = std::string(identity) == "mssql";
        Fixture f(identity);
        handle_t h = f.conn.connection;
        for (const InfoInts &row : infoInts)
            for (uint16_t t : row.types) {
                SCOPED_TRACE(t);
                // Both presets are values no row expects. Without them an untouched variable would
                // pass, as 0 and the empty text are genuine answers here.
                int32_t v = -1;
                std::string text = "x";
                EXPECT_EQ(f.client.get(h, INT_INFO + t, nullptr, &v), TNV_OK);
                EXPECT_EQ(v, row.value);
                // Asking an integer type for text still succeeds, with an empty text; the status
                // alone does not show that the kind was the wrong one.
                EXPECT_EQ(f.client.get(h, TEXT_INFO + t, &text), TNV_OK);
                EXPECT_EQ(text, "");
            }
        for (const InfoText &row : infoTexts) {
            SCOPED_TRACE(row.type);
            std::string text;
            int32_t v = -1;
            EXPECT_EQ(f.client.get(h, TEXT_INFO + row.type, &text), TNV_OK);
            // The condition groups as (ms || !row.sybase). On ase125, type 13 therefore expects
            // "SYBASE", while type 2, which has no Sybase text, expects the same " " as on mssql.
            EXPECT_EQ(text, ms || !row.sybase ? row.mssql : row.sybase);
            EXPECT_EQ(f.client.get(h, INT_INFO + row.type, nullptr, &v), TNV_OK);
            EXPECT_EQ(v, 0);
        }
        std::string user;
        EXPECT_EQ(f.client.get(h, TEXT_INFO + 47, &user), TNV_OK);  // the server's user name
        EXPECT_FALSE(user.empty());
        for (uint16_t t : unanswered) {
            SCOPED_TRACE(t);
            int32_t v = -1;
            EXPECT_EQ(f.client.get(h, INT_INFO + t, nullptr, &v), TNV_ERR_NOT_SUPPORTED);
            // A refusal must also overwrite the preset -1 with 0.
            EXPECT_EQ(v, 0);
        }
    }
}

TEST(AgentParameters, GetInfoFollowsTheSettings)
{
    // The settings reach the agent through its environment, so they are fixed before it starts.
    // Both answers differ from the default tables: type 44 drops from 31 to 19 (bits 4 and 8
    // cleared) and type 29 changes from a double quote to a space.
    Fixture f("mssql", {}, {"CURSOR_SENSITIVITY=Dynamic", "NO_QUOTED_IDENTIFIERS=yes"});
    int32_t v = 0;
    EXPECT_EQ(f.client.get(f.conn.connection, INT_INFO + 44, nullptr, &v), TNV_OK);
    EXPECT_EQ(v, 19);
    std::string q;
    EXPECT_EQ(f.client.get(f.conn.connection, TEXT_INFO + 29, &q), TNV_OK);
    EXPECT_EQ(q, " ");
    // A read-only connection says so.
    auto ro = f.client.connect(f.server, to_server(f.srv.port, "7.4"), "demo", "sa", "secret", 1);
    ASSERT_EQ(ro.status, TNV_OK);
    EXPECT_EQ(f.client.get(ro.connection, TEXT_INFO + 25, &q), TNV_OK);
    EXPECT_EQ(q, "Y");
    EXPECT_EQ(f.client.get(ro.connection, 0x22030001, nullptr, &v), TNV_OK);
    EXPECT_EQ(v, 1);
    // Without a database, SQLGetInfo 16 names the connection's own server.
    auto nodb = f.client.connect(f.server, to_server(f.srv.port, "7.4"), "");
    ASSERT_EQ(nodb.status, TNV_OK);
    EXPECT_EQ(f.client.get(nodb.connection, TEXT_INFO + 16, &q), TNV_OK);
    EXPECT_EQ(q, "127.0.0.1:" + std::to_string(f.srv.port));
}

TEST(AgentParameters, ConversionTable)
{
    Fixture f("mssql");
    for (uint16_t kind : {1, 2}) {
        call_getoptable a{f.conn.connection, kind};
        // Starts zeroed in each round, because XDR decoding allocates the table where it finds a
        // null pointer; the free at the end of the round releases it.
        getoptableres r{};
        ASSERT_EQ(dbsv_getoptable_2_call(f.client.handle(), &a, &r), 0);
        EXPECT_EQ(r.status, kind == 1 ? TNV_OK : TNV_ERR_NOT_CAPABLE);
        // Even the refused kind 2 must bring a table, one with no rows, so a caller can read count
        // without looking at the status first.
        ASSERT_NE(r.table, nullptr);
        EXPECT_EQ(r.table->count, kind == 1 ? 9u : 0u);
        if (kind == 1) {
            EXPECT_EQ(r.table->rows[0].type, 1u);
            EXPECT_EQ(r.table->rows[0].precision, 65533u);
            EXPECT_EQ(r.table->rows[0].flags, 2765310u);
            // Row 8 is the last of the nine, so the first and last rows stand for the whole table.
            EXPECT_EQ(r.table->rows[8].type, 11u);
            EXPECT_EQ(r.table->rows[8].flags, 2048u);
        }
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_getoptableres>, &r);
    }
}

}  // namespace
