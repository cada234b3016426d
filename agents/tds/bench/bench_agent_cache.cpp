// Repeated parameterised INSERTs on one agent connection to the TDS test
// server: the statement cache's procedure (made once, then called) against
// the same statement as literal text. Runs each way three times,
// interleaved, and prints the median inserts per second of each and their
// ratio. BENCH_N sets the inserts of a run (default 10,000), BENCH_TDS the
// TDS version (default 7.4; 5.0 runs against the Sybase identity). A figure of the test peer as much as of the
// cache: there is no target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-param.h"
#include "agents/tds/tests/agentrun.h"

using namespace tnv;
using Clock = std::chrono::steady_clock;

namespace {

Dataset *OneRow(int32_t a)
{
    auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
    Dataset_Init(ds, 2);
    ds->cols[0].type = CTYPE_SGN32;
    ds->cols[0].len = Dataset_SizeCol(CTYPE_SGN32, 4);
    ds->cols[1].type = CTYPE_VCHR;
    ds->cols[1].len = Dataset_SizeCol(CTYPE_VCHR, 11);
    ds->ncols = 2;
    Dataset_AllocColumns(ds, 1);
    ds->nrows = 1;
    std::memcpy(ds->cols[0].data, &a, 4);
    std::strcpy(static_cast<char *>(ds->cols[1].data), "some text");
    ds->cols[0].ind[0] = ds->cols[1].ind[0] = IND_VALUE;
    return ds;
}

// Inserts per second of one run, or 0 when a statement failed.
double OneRun(handle_t server, int port, const char *version, bool cached, int n)
{
    std::string opts = agenttest::to_server(port, version) + (cached ? " -O 1" : " -O 0"), db = "demo", user = "sa",
                pw = "secret";
    Connect args{};
    args.connectopts = opts.data();
    args.database = db.data();
    args.user = user.data();
    args.password = pw.data();
    handle_t h = 0, cur = 0;
    if (SYB_Connect(server, &args, &h) != TNV_OK || SYB_Cursor(h, &cur) != TNV_OK)
        return 0;
    double rate = 0;
    Bindesc binds[2] = {{4, 4, 10, 0, 1}, {12, 1, 10, 0, 1}};
    if (SYB_Prepare(cur, "insert into bt values (?, ?)") == TNV_OK && SYB_Bind(cur, 2, binds) == TNV_OK) {
        auto t0 = Clock::now();
        int i = 0;
        for (; i < n; i++)
            if (SYB_Parameters(cur, OneRow(i)) != TNV_OK || SYB_Execute(cur) != TNV_OK)
                break;
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        rate = i == n ? n / s : 0;
    }
    SYB_EndCursor(cur);
    SYB_EndConnect(h);
    return rate;
}

}  // namespace

int main()
{
    int n = getenv("BENCH_N") ? std::atoi(getenv("BENCH_N")) : 10000;
    const char *version = getenv("BENCH_TDS") ? getenv("BENCH_TDS") : "7.4";
    std::string dir = agenttest::private_freetds("tnvbenchcache.");
    // Sybase at TDS 5.0 (numbered procedures), Microsoft otherwise.
    agenttest::TdsServer srv(std::strcmp(version, "5.0") == 0 ? "ase125" : "mssql");
    handle_t server = 0;
    if (SYB_Server(nullptr, &server) != TNV_OK)
        return 1;
    {
        // The table, made once.
        std::string opts = agenttest::to_server(srv.port, version), db = "demo", user = "sa", pw = "secret";
        Connect args{};
        args.connectopts = opts.data();
        args.database = db.data();
        args.user = user.data();
        args.password = pw.data();
        handle_t h = 0, cur = 0;
        if (SYB_Connect(server, &args, &h) != TNV_OK || SYB_Cursor(h, &cur) != TNV_OK ||
            SYB_Prepare(cur, "create table bt (a int, b varchar(20))") != TNV_OK || SYB_Execute(cur) != TNV_OK) {
            std::fprintf(stderr, "bench_agent_cache: cannot make the table\n");
            return 1;
        }
        SYB_EndCursor(cur);
        SYB_EndConnect(h);
    }
    std::vector<double> cachedRates, textRates;
    for (int run = 0; run < 3; run++) {
        cachedRates.push_back(OneRun(server, srv.port, version, true, n));
        textRates.push_back(OneRun(server, srv.port, version, false, n));
    }
    std::sort(cachedRates.begin(), cachedRates.end());
    std::sort(textRates.begin(), textRates.end());
    double c = cachedRates[1], t = textRates[1];
    std::printf("TDS %s, %d inserts a run, median of 3 interleaved runs\n", version, n);
    std::printf("cached procedure: %.0f inserts/s\nliteral text:     %.0f inserts/s\n", c, t);
    std::printf("cached / text:    %.2f\n", t > 0 ? c / t : 0.0);
    SYB_EndServer(server);
    agenttest::remove_dir(dir);
    return c > 0 && t > 0 ? 0 : 1;
}
