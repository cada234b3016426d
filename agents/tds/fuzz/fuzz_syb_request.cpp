// SYB_Request and parseProcName on arbitrary text: never a crash, a hang or
// a read out of bounds, and the native text never holds more marker bytes
// than the request counts (the execution code substitutes by that count);
// the read-only batch scan and the describe cut at the statement's own
// WHERE on the same text.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/tds/s-conn.h"
#include "agents/tds/s-exec.h"
#include "agents/tds/s-fetch.h"
#include "agents/tds/s-sql.h"

using namespace tnv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the server; the rest is the statement, cut at a
    // NUL as a C string would be.
    SybConn conn{};
    conn.serverKind = data[0] & 1 ? SYB_SERVER_MICROSOFT : SYB_SERVER_SYBASE;
    conn.sybVersion = data[0] & 2 ? 12500 : 11500;
    conn.tdsMajor = data[0] & 4 ? 7 : 5;
    size_t n = size - 1;
    char *text = static_cast<char *>(malloc(n + 1));
    memcpy(text, data + 1, n);
    text[n] = '\0';

    SybCursor cur{};
    cur.conn = &conn;
    Request &req = SybCursorRequest(&cur);
    if (SYB_Request(&conn, &req, text) == 0) {
        size_t bytes = 0;
        for (const char *p = req.native; *p; p++) bytes += *p == SYB_MARKER;
        if (bytes > req.markers) abort();
        if (req.kind < 1 || req.kind > 3) abort();
        // The read-only check reads the native text whole: any text, and a
        // change keyword in front of it is always seen.
        (void)SybBatchChangesData(req.native);
        std::string changed = std::string("delete t ") + req.native;
        if (!SybBatchChangesData(changed.c_str())) abort();
        // The describe cut: within the text, at a WHERE when not at its end,
        // and never inside a parenthesis the statement opened.
        size_t len = strlen(req.native), cut = SybOwnWhere(req.native);
        if (cut > len) abort();
        if (cut < len && strncasecmp(req.native + cut, "WHERE", 5) != 0) abort();
        std::string wrapped = std::string("(") + req.native;
        if (SybOwnWhere(wrapped.c_str()) != wrapped.size() && wrapped.find('\'') == std::string::npos &&
            wrapped.find('"') == std::string::npos && wrapped.find('[') == std::string::npos &&
            wrapped.find(')') == std::string::npos && wrapped.find('-') == std::string::npos &&
            wrapped.find('/') == std::string::npos)
            abort();
    } else if (req.text || req.native) {
        abort();
    }
    int lits = 0;
    parseProcName(&cur, text, req.markers, &lits);
    for (int i = 0; i < cur.procArgCount; i++)
        if (cur.procArgs[i].kind == SYB_ARG_LITERAL && !cur.procArgs[i].value) abort();
    SYB_FreeProcCall(&cur);
    Request_Done(&req);
    free(text);
    return 0;
}
