// pgcluster start|stop STATEFILE: the CTest fixture around a private
// PostgreSQL cluster (started once before the tests that need it, stopped
// after the last).
#include <cstdio>
#include <cstring>
#include <string>

#include "testsupport/pgcluster/pgcluster.h"

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: pgcluster start|stop STATEFILE\n");
        return 2;
    }
    std::string err;
    tnv::PgCluster c;
    if (std::strcmp(argv[1], "start") == 0) {
        // A cluster left by an interrupted run is stopped first.
        if (tnv::PgClusterLoad(&c, argv[2], &err) == 0)
            tnv::PgClusterStop(c, &err);
        c = tnv::PgCluster{};
        if (tnv::PgClusterStart(&c, &err) != 0 || tnv::PgClusterSave(c, argv[2], &err) != 0) {
            std::fprintf(stderr, "pgcluster: %s\n", err.c_str());
            tnv::PgClusterStop(c, &err);
            return 1;
        }
        std::printf("cluster in %s on port %d\n", c.dir.c_str(), c.port);
        return 0;
    }
    if (tnv::PgClusterLoad(&c, argv[2], &err) != 0) {
        std::fprintf(stderr, "pgcluster: %s\n", err.c_str());
        return 0;
    }
    int rc = tnv::PgClusterStop(c, &err);
    std::remove(argv[2]);
    if (rc != 0)
        std::fprintf(stderr, "pgcluster: %s\n", err.c_str());
    return rc == 0 ? 0 : 1;
}
