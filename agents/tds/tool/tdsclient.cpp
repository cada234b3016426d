// tdsclient: a small client of the whole road, for trying a broker and its
// TDS agent by hand. It maps a connection through the broker (program
// 300272 version 1), talks to the agent it was given (version 2): a few
// SQLGetInfo answers, a transaction, then unmaps. Every step prints the
// procedure it called and what came back. The password is never printed.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tnvnet/dbsvprocs.h"
#include "tnvnet/mapsxdr.h"
#include "tnvnet/vsa.h"

namespace {

using namespace tnv;

void usage()
{
    std::fputs("usage: tdsclient [-h host] [-p port] [-d domain] [-D database] [-u user] [-w password]\n"
               "  maps a connection through the broker at host:port (default 127.0.0.1:5000),\n"
               "  asks its agent a few SQLGetInfo questions, commits a transaction and unmaps.\n"
               "  Defaults: domain mssql, database demo, user sa, an empty password.\n",
               stderr);
}

// Resolves the host and opens an RPC handle. The version picks the program as well: 1 means
// MAPSVPROG, anything else DBSVPROG. It returns nullptr both when the name does not resolve and
// when the handle cannot be made; otherwise the caller must pass the handle to
// TNVRPC_clnt_destroy.
TNVRPC_clnt_handle *client(const char *host, uint16_t port, uint32_t vers)
{
    vsaddr a;
    vsa_init_address(&a, VSA_PROTO_TCP);
    if (vsa_hostname_to_vsaddr(host, VSA_PROTO_TCP, &a) != 0)
        return nullptr;
    // The port arrives in host byte order and the address needs network order. It is stored after
    // the lookup has filled the address, so the lookup cannot overwrite it.
    a.port = htons(port);
    int sock = -1;
    TNVRPC_clnt_handle *h = clntvsa_create(&a, vers == 1 ? MAPSVPROG : DBSVPROG, vers, &sock);
    if (h) {
        // Calls on this handle give up after 30 seconds and 0 microseconds.
        timeval tv{30, 0};
        TNVRPC_clnt_control(h, TNVRPC_CLSET_TIMEOUT, &tv);
    }
    return h;
}

// Fetches the agent's messages for a handle after a step has reported a failure. If this call
// fails too, it prints nothing and leaves the caller's result alone.
void print_errors(TNVRPC_clnt_handle *agent, handle_t h)
{
    errinfores r{};
    if (dbsv_errinfo_2_call(agent, &h, &r) != 0)
        return;
    for (uint32_t i = 0; i < r.info.count; i++)
        if (r.info.messages && r.info.messages[i])
            std::printf("    errinfo (procedure 3): %s\n", r.info.messages[i]);
    // The decoded messages belong to the reply, so they are freed only after the last one has been
    // printed.
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_errinfores>, &r);
}

void getinfo(TNVRPC_clnt_handle *agent, handle_t conn, uint16_t type, const char *name)
{
    // The parameter id is a fixed base plus the SQLGetInfo type: type 17 is sent as 0x21040011 and
    // type 47 as 0x2104002F.
    call_getdrvparameter a{conn, 0x21040000u + type};
    getdrvparameterres r{};
    if (dbsv_getdrvparameter_2_call(agent, &a, &r) != 0) {
        std::printf("SQLGetInfo %u: %s\n", type, TNVRPC_clnt_sperror(agent, "getdrvparameter"));
        return;
    }
    // The text pointer is read only when the kind says the value is text; any other kind, or a
    // null pointer, prints as an empty string.
    std::printf("SQLGetInfo %u %s (getdrvparameter, procedure 1): status %d, \"%s\"\n", type, name, r.status,
                r.value.kind == PARAMVAL_TEXT && r.value.value.s ? r.value.value.s : "");
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_getdrvparameterres>, &r);
}

// Returns the agent's status, or -1 without printing anything when the call itself fails, so
// callers need only compare the result with 0.
int autocommit(TNVRPC_clnt_handle *agent, handle_t conn, int on)
{
    call_setdrvparameter a{};
    a.handle = conn;
    a.id = 0x22030000;
    a.value.kind = PARAMVAL_INT;
    a.value.value.i = on;
    errcode_t st = -1;
    if (dbsv_setdrvparameter_2_call(agent, &a, &st) != 0)
        return -1;
    std::printf("autocommit %s (setdrvparameter, procedure 2): status %d\n", on ? "on" : "off", st);
    return st;
}

}  // namespace

// Maps through the broker first, because its reply supplies the agent's port, the connection
// handle for agent calls and the broker handle for unmapping. The exit code is 2 for bad
// arguments, 1 when set-up, mapping, reaching the agent or the commit fails, and 0 otherwise.
int main(int argc, char **argv)
{
    std::string host = "127.0.0.1", domain = "mssql", database = "demo", user = "sa", password;
    int port = 5000;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:d:D:u:w:")) != -1) {
        switch (ch) {
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'd': domain = optarg; break;
        case 'D': database = optarg; break;
        case 'u': user = optarg; break;
        case 'w': password = optarg; break;
        default: usage(); return 2;
        }
    }
    // Text that is not a number becomes 0 in atoi and is refused here. The upper limit matters
    // because the later cast to 16 bits would turn 65536 into 0.
    if (port <= 0 || port > 65535) {
        usage();
        return 2;
    }
    if (vsa_init() != 0) {
        std::fprintf(stderr, "tdsclient: cannot set up the RPC runtime\n");
        return 1;
    }
    TNVRPC_clnt_handle *broker = client(host.c_str(), static_cast<uint16_t>(port), 1);
    if (!broker) {
        std::fprintf(stderr, "tdsclient: %s\n", TNVRPC_clnt_spcreateerror("broker"));
        return 1;
    }
    std::printf("broker %s:%d, program 300272 version 1\n", host.c_str(), port);
    char me[256] = "localhost";
    // The length passed is 255, so the last byte of the zero-filled array stays a terminator even
    // if the name is cut short.
    gethostname(me, sizeof me - 1);
    // The request holds bare pointers into these strings, so the vector must stay alive and
    // unchanged until the map call returns. The order here must match the indexes 0 to 8 below.
    std::vector<std::string> keep = {domain, database, "", "", user, password, "linux", "tdsclient", me};
    MapCall m{};
    m.domain = keep[0].data();
    m.database = keep[1].data();
    m.connectopts = keep[2].data();
    m.serveropts = keep[3].data();
    m.user = keep[4].data();
    m.password = keep[5].data();
    m.opsys = keep[6].data();
    m.application = keep[7].data();
    m.machine = keep[8].data();
    m.processid = static_cast<uint32_t>(getpid());
    MapReply r{};
    if (mapsv_map_1_call(broker, &m, &r) != 0) {
        std::fprintf(stderr, "tdsclient: %s\n", TNVRPC_clnt_sperror(broker, "map"));
        return 1;
    }
    std::printf("map (procedure 1): status %d, agent port %u, connection 0x%08x, broker handle 0x%08x%s%s\n",
                r.status, r.port, r.connection, r.handle, r.message && *r.message ? ", " : "",
                r.message ? r.message : "");
    int rc = r.status == 0 ? 0 : 1;
    // The handles and the port are copied out before the reply is freed; the message text has
    // already been printed by then.
    handle_t conn = r.connection, mapped = r.handle;
    uint16_t agentPort = r.port;
    TNVRPC_xdr_free(TNVRPC_routine<TNVXDR_MapReply>, &r);
    if (rc == 0) {
        // The agent is contacted on the broker's host, with the port from the map reply.
        TNVRPC_clnt_handle *agent = client(host.c_str(), agentPort, 2);
        if (!agent) {
            std::fprintf(stderr, "tdsclient: %s\n", TNVRPC_clnt_spcreateerror("agent"));
            rc = 1;
        } else {
            std::printf("agent %s:%u, program 300272 version 2\n", host.c_str(), agentPort);
            getinfo(agent, conn, 17, "DBMS name");
            getinfo(agent, conn, 18, "DBMS version");
            getinfo(agent, conn, 16, "database");
            getinfo(agent, conn, 47, "user");
            // Autocommit goes off so that the commit below has a transaction to end. A failure
            // here is printed but neither stops the run nor changes the exit code.
            if (autocommit(agent, conn, 0) != 0)
                print_errors(agent, conn);
            // Starting at -1 makes a commit call that never got an answer count as a failure, just
            // like a nonzero status.
            errcode_t st = -1;
            if (dbsv_commit_2_call(agent, &conn, &st) == 0)
                std::printf("commit (procedure 22): status %d\n", st);
            if (st != 0) {
                print_errors(agent, conn);
                rc = 1;
            }
            autocommit(agent, conn, 1);
            TNVRPC_clnt_destroy(agent);
        }
        // Unmapping takes the broker's handle, not the connection handle the agent uses. It also
        // runs when the agent could not be reached, so a successful mapping is not left behind;
        // its own failure is only printed.
        int32_t res = -1;
        if (mapsv_unmap_1_call(broker, &mapped, &res) == 0)
            std::printf("unmap (procedure 2): status %d\n", res);
        else
            std::fprintf(stderr, "tdsclient: %s\n", TNVRPC_clnt_sperror(broker, "unmap"));
    }
    TNVRPC_clnt_destroy(broker);
    return rc;
}
