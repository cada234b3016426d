// A private PostgreSQL 15 cluster for tests and benchmarks: made with
// initdb (scram-sha-256 and a password file, so a wrong password really
// fails), started with pg_ctl on a free loopback port, stopped and removed
// at the end. Data and socket directory live in a short mkdtemp directory
// under /tmp owned by the cluster's user (the socket path is limited to
// about 107 bytes). When the caller is root the server runs as the
// `postgres` account through runuser, since PostgreSQL refuses to run as
// root.
//
// The cluster's record can be saved to a state file (mode 0600: it holds
// the test password) so that a CTest fixture can start the cluster once and
// every test program find it.
//
// Codes: 0 success, -1 failure with a reason in *error. Threads: none of
// this is for several threads at once.
#pragma once

#include <string>

namespace tnv {

struct PgCluster {
    std::string dir;       // mkdtemp directory: data/, socket, log
    int port = 0;
    std::string user;      // superuser made by initdb
    std::string password;
};

constexpr const char *PGCLUSTER_BINDIR = "/usr/lib/postgresql/15/bin";

int PgClusterStart(PgCluster *cluster, std::string *error);
int PgClusterStop(const PgCluster &cluster, std::string *error);
int PgClusterSave(const PgCluster &cluster, const std::string &path, std::string *error);
int PgClusterLoad(PgCluster *cluster, const std::string &path, std::string *error);

}  // namespace tnv
