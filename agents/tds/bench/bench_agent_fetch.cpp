// Rows per second of a large fetch through the broker-mapped agent against
// a db-lib program fetching the same query directly from the same TDS test
// server, at TDS 5.0 (Sybase identity) and 7.4 (Microsoft identity):
//   agent:  map through the real broker, then Cursor, Prepare, Execute and
//           Fetch in batches of 1,000 rows over the client's own connection
//           to the agent, every batch decoded into a Dataset and freed;
//   direct: one db-lib session binding every column and reading every row.
// A mixed table (int, varchar, smallint, float, decimal, datetime, bit,
// char) of ROWS rows (first argument, default 1,000,000); three runs of each,
// interleaved, and the median of each. Targets: the agent at least 0.8 of
// the direct rows per second at 5.0 and 0.6 at 7.4. A third figure, the
// direct fetch without binding, says how much of both is the test server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agents/tds/tests/agentrun.h"
#include "broker/tests/brokerrun.h"
#include "datamodel/records.h"
#include "tnvnet/dbsvcall.h"
// The test helpers bring GoogleTest, whose SUCCEED and FAIL macros would
// hide db-lib's return codes.
#undef SUCCEED
#undef FAIL
#include <sybdb.h>

using namespace tnv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t BATCH = 1000;
const char *const QUERY = "select id, name, qty, price, amount, stamp, flag, code from mt where id <= ";

bool RunBatch(DBPROCESS *p, const std::string &sql)
{
    if (dbcmd(p, sql.c_str()) == FAIL || dbsqlexec(p) == FAIL)
        return false;
    RETCODE r;
    while ((r = dbresults(p)) == SUCCEED)
        while (dbnextrow(p) != NO_MORE_ROWS) {
        }
    return r == NO_MORE_RESULTS;
}

DBPROCESS *Open(const std::string &target, DBINT version)
{
    LOGINREC *login = dblogin();
    DBSETLUSER(login, "sa");
    DBSETLPWD(login, "secret");
    DBSETLAPP(login, "bench");
    DBSETLVERSION(login, version);
    DBSETLDBNAME(login, "demo");
    DBPROCESS *p = tdsdbopen(login, target.c_str(), 0);
    dbloginfree(login);
    return p;
}

// The mixed table, grown by doubling from 1,000 rows.
bool Fill(DBPROCESS *p, long rows)
{
    if (!RunBatch(p, "create table mt (id int not null, name varchar(20) null, qty smallint null, price float null, "
                     "amount decimal(12,2) null, stamp datetime null, flag bit not null, code char(8) null)"))
        return false;
    std::string batch;
    for (int i = 1; i <= 1000; i++) {
        char row[256];
        std::snprintf(row, sizeof row,
                      "insert into mt values (%d, 'name %d', %d, %d.25, %d.75, '2026-01-%02d 10:%02d:%02d.500', %d, "
                      "'c%05d')\n",
                      i, i, i % 30000, i * 3, i * 7, 1 + i % 28, i % 60, (i * 7) % 60, i % 2, i);
        batch += row;
    }
    if (!RunBatch(p, batch))
        return false;
    for (long have = 1000; have < rows; have *= 2)
        if (!RunBatch(p, "insert into mt select id + " + std::to_string(have) +
                             ", name, qty, price, amount, stamp, flag, code from mt"))
            return false;
    return true;
}

// Rows read directly, every column bound (bind = false: only dbnextrow).
long Direct(DBPROCESS *p, const std::string &sql, bool bind)
{
    if (dbcmd(p, sql.c_str()) == FAIL || dbsqlexec(p) == FAIL || dbresults(p) != SUCCEED)
        return -1;
    DBINT id = 0;
    char name[24], amount[24], code[12];
    DBSMALLINT qty = 0;
    DBFLT8 price = 0;
    DBDATETIME stamp{};
    DBBIT flag = 0;
    if (bind && (dbbind(p, 1, INTBIND, 0, reinterpret_cast<BYTE *>(&id)) == FAIL ||
                 dbbind(p, 2, NTBSTRINGBIND, sizeof name, reinterpret_cast<BYTE *>(name)) == FAIL ||
                 dbbind(p, 3, SMALLBIND, 0, reinterpret_cast<BYTE *>(&qty)) == FAIL ||
                 dbbind(p, 4, FLT8BIND, 0, reinterpret_cast<BYTE *>(&price)) == FAIL ||
                 dbbind(p, 5, NTBSTRINGBIND, sizeof amount, reinterpret_cast<BYTE *>(amount)) == FAIL ||
                 dbbind(p, 6, DATETIMEBIND, 0, reinterpret_cast<BYTE *>(&stamp)) == FAIL ||
                 dbbind(p, 7, BITBIND, 0, reinterpret_cast<BYTE *>(&flag)) == FAIL ||
                 dbbind(p, 8, CHARBIND, sizeof code, reinterpret_cast<BYTE *>(code)) == FAIL))
        return -1;
    long n = 0;
    STATUS st;
    while ((st = dbnextrow(p)) == REG_ROW)
        n++;
    if (st != NO_MORE_ROWS)
        return -1;
    while (dbresults(p) == SUCCEED) {
    }
    return n;
}

// Rows fetched through the agent on an open client connection.
long ThroughAgent(agenttest::Client &c, handle_t connection, const std::string &sql)
{
    handleres cr{};
    if (dbsv_cursor_2_call(c.handle(), &connection, &cr) != 0 || cr.status != TNV_OK)
        return -1;
    handle_t cursor = cr.handle;
    std::string text = sql;
    call_prepare pa{cursor, text.data()};
    errcode_t rc = -1;
    if (dbsv_prepare_2_call(c.handle(), &pa, &rc) != 0 || rc != TNV_OK)
        return -1;
    if (dbsv_execute_2_call(c.handle(), &cursor, &rc) != 0 || rc != TNV_OK)
        return -1;
    long n = 0;
    for (;;) {
        call_fetch fa{cursor, BATCH};
        datasetres fr{};
        if (dbsv_fetch_2_call(c.handle(), &fa, &fr) != 0 || fr.status != TNV_OK)
            return -1;
        int32_t got = fr.ds.nrows;
        TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_datasetres>, &fr);
        if (got <= 0)
            break;
        n += got;
    }
    if (dbsv_endcursor_2_call(c.handle(), &cursor, &rc) != 0 || rc != TNV_OK)
        return -1;
    return n;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Setting {
    const char *identity;
    const char *version;
    DBINT dbversion;
    double target;
};

}  // namespace

int main(int argc, char **argv)
{
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (rows < 1000)
        rows = 1000;
    const Setting settings[] = {{"ase125", "5.0", DBVERSION_100, 0.8}, {"mssql", "7.4", DBVERSION_74, 0.6}};
    std::printf("%-14s %10s %14s %14s %14s %8s %8s\n", "", "rows", "agent rows/s", "direct rows/s", "unbound rows/s",
                "ratio", "target");
    int failures = 0;
    for (const Setting &s : settings) {
        agenttest::TdsServer srv(s.identity);
        if (srv.port <= 0)
            return 1;
        tnvtest::BrokerRun b;
        symlink(TDSAGENT, (b.dir() + "/tdsagent").c_str());
        std::ofstream(b.dir() + "/freetds.conf") << "[global]\n\ttds version = auto\n";
        b.write_rulebook(b.standard("[Mapping Rules]\n* = accept TDS Agent\n\n[TDS Agent]\nProgram=tdsagent\n"
                                    "ConnectOptions=-H 127.0.0.1 -P " +
                                    std::to_string(srv.port) + " -V " + s.version +
                                    "\nReUse=always\nLingerTimeout=60\nEnvironment=TDS Agent\n\n"
                                    "[Environment TDS Agent]\nFREETDSCONF=" +
                                    b.dir() + "/freetds.conf\nHOME=" + b.dir() + "\n"));
        if (!b.start()) {
            std::fprintf(stderr, "bench_agent_fetch: the broker did not start\n%s", b.stderr_text().c_str());
            return 1;
        }
        setenv("FREETDSCONF", (b.dir() + "/freetds.conf").c_str(), 1);
        dbinit();
        std::string target = "127.0.0.1:" + std::to_string(srv.port);
        DBPROCESS *p = Open(target, s.dbversion);
        if (!p || !Fill(p, rows)) {
            std::fprintf(stderr, "bench_agent_fetch: cannot fill the table at TDS %s\n", s.version);
            return 1;
        }
        std::string sql = QUERY + std::to_string(rows);

        tnvtest::BrokerClient broker(VSA_PROTO_TCP, b.tcp_port());
        tnvtest::BrokerClient::Map m;
        m.domain = "odbc";
        m.database = "demo";
        m.user = "sa";
        m.password = "secret";
        auto mapped = broker.map(m);
        if (mapped.status != 0) {
            std::fprintf(stderr, "bench_agent_fetch: map failed: %s\n", mapped.message.c_str());
            return 1;
        }
        agenttest::Client client(mapped.port);
        std::vector<double> agent, direct, unbound;
        for (int run = 0; run < 3; run++) {
            auto t0 = Clock::now();
            long a = ThroughAgent(client, mapped.connection, sql);
            auto t1 = Clock::now();
            long d = Direct(p, sql, true);
            auto t2 = Clock::now();
            long u = Direct(p, sql, false);
            auto t3 = Clock::now();
            if (a != rows || d != rows || u != rows) {
                std::fprintf(stderr, "bench_agent_fetch: rows agent %ld, direct %ld, unbound %ld of %ld\n", a, d, u,
                             rows);
                return 1;
            }
            agent.push_back(rows / std::chrono::duration<double>(t1 - t0).count());
            direct.push_back(rows / std::chrono::duration<double>(t2 - t1).count());
            unbound.push_back(rows / std::chrono::duration<double>(t3 - t2).count());
        }
        double ra = Median(agent), rd = Median(direct), ru = Median(unbound);
        char label[32];
        std::snprintf(label, sizeof label, "%s TDS %s", s.identity, s.version);
        std::printf("%-14s %10ld %14.0f %14.0f %14.0f %8.2f %8.2f\n", label, rows, ra, rd, ru, ra / rd, s.target);
        if (ra / rd < s.target)
            failures++;
        broker.unmap(mapped.handle);
        dbclose(p);
    }
    std::printf("%s\n", failures ? "below target" : "targets met");
    return 0;
}
