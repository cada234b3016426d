// Test data sources for the ODBC back end: a private driver and data-source
// definition (ODBCSYSINI names its directory, ODBCINI the file, never
// /etc), an SQLite file database and a database of this process on the
// PostgreSQL cluster that the pgcluster fixture started. Both are made at
// the first use and removed when the process ends.
#pragma once

#include <string>
#include <vector>

#include "datamodel/drvops.h"

namespace tnv::odbctest {

struct Source {
    std::string name;          // "sqlite" or "pg"
    std::string dsn;           // data-source name in the private odbc.ini
    std::string user;
    std::string password;
    std::string connstr;       // DSN=...;UID=...;PWD=... form
    bool pg = false;
};

// Sets up the private definitions (once) and answers the source; a failure
// to set up ends the process with a message.
const Source &GetSource(const std::string &name);
// Directory of the private files.
const std::string &PrivateDir();

// Executes sql directly on the source outside the back end (test set-up).
void DirectExec(const Source &src, const std::vector<std::string> &sql);

// Drops this process's database and removes the private files now instead
// of at exit (for a program that stops the cluster itself); idempotent.
void Cleanup();

// The host's table after DRV_Init (one per process).
DBI &Drv();

}  // namespace tnv::odbctest
