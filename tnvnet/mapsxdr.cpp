// XDR routines of the broker program's records: map, unmap log, control with
// its getinfo and shutdown arms and the agent and connection lists.
#include "tnvnet/mapsxdr.h"

#include <cstdlib>
#include <cstring>

#include "foundation/tnvsecret.h"

namespace tnv {

namespace {

// The protocols' string (TNVXDR_String) with a cap of its own and no NUL
// byte inside. secret: wiped when freed, also after a refused decode.
int capped(TNVRPC_xdr_stream *x, char **s, uint32_t cap, bool secret)
{
    // The cap and the NUL check belong to decoding alone. Encoding and freeing go to the shared
    // string routines, so a text over its cap is still sent, and a receiver that decodes with this
    // function refuses it.
    if (x->op != TNVRPC_XDR_DECODE)
        return secret ? TNVXDR_secret(x, s) : TNVXDR_String(x, s);
    int32_t n;
    *s = nullptr;
    // The wire count includes the terminator: 0 is a null string, 1 an empty one, 3 is "ab". A
    // negative count is refused before the cast below could turn it into a huge length. *s is null
    // by now, so a refused record can still go through the free mode.
    if (!TNVXDR_sgn32(x, &n) || n < 0)
        return 0;
    if (n == 0)
        return 1;
    uint32_t len = static_cast<uint32_t>(n) - 1;
    // Checked before the allocation, so a declared count cannot make this side reserve more than
    // the cap. With a cap of 1024 a count of 1025 passes and 1026 is refused.
    if (len > cap)
        return 0;
    char *p = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (!p)
        return 0;
    p[len] = 0;
    bool ok = len == 0 || TNVRPC_xdr_opaque(x, p, len);
    // The search covers the len received bytes, not the terminator stored at p[len]. *s takes the
    // buffer after both checks passed; otherwise it is released here and the caller sees null.
    if (ok && std::memchr(p, 0, len) == nullptr) {
        *s = p;
        return 1;
    }
    if (secret)
        secret_free(p, len);
    else
        std::free(p);
    return 0;
}

int name(TNVRPC_xdr_stream *x, char **s) { return capped(x, s, MAPSV_MAX_NAME, false); }
int options(TNVRPC_xdr_stream *x, char **s, bool secret) { return capped(x, s, MAPSV_MAX_OPTIONS, secret); }

}  // namespace

// Connect options may carry a password: wiped like it when freed.
int TNVXDR_MapCall(TNVRPC_xdr_stream *x, MapCall *m)
{
    // The order of this chain is the wire order. It stops at the first failure and leaves later
    // fields untouched, so the record must be zeroed before decoding if it is to be freed after a
    // refusal.
    return name(x, &m->domain) && name(x, &m->database) && options(x, &m->connectopts, true) &&
           options(x, &m->serveropts, false) && name(x, &m->user) && capped(x, &m->password, MAPSV_MAX_NAME, true) &&
           TNVRPC_xdr_bool(x, &m->readonly) && TNVXDR_uns32(x, &m->client) && name(x, &m->opsys) &&
           name(x, &m->application) && name(x, &m->machine) && TNVXDR_uns32(x, &m->processid);
}

int TNVXDR_MapReply(TNVRPC_xdr_stream *x, MapReply *m)
{
    return TNVXDR_sgn32(x, &m->status) && TNVXDR_String(x, &m->message) && TNVXDR_uns16(x, &m->port) &&
           TNVXDR_handle_t(x, &m->connection) && TNVXDR_handle_t(x, &m->handle) && TNVRPC_xdr_bool(x, &m->readonly);
}

int TNVXDR_MapLog(TNVRPC_xdr_stream *x, MapLog *m)
{
    return TNVXDR_sgn16(x, &m->level) && TNVXDR_String(x, &m->text);
}

int TNVXDR_mapsvctl_type(TNVRPC_xdr_stream *x, mapsvctl_type *t) { return TNVRPC_xdr_enum(x, t); }

int TNVXDR_mapsv_getinfo_request(TNVRPC_xdr_stream *x, mapsv_getinfo_request *r)
{
    return TNVXDR_uns32(x, &r->target) && TNVXDR_uns16(x, &r->flags);
}

int TNVXDR_dbconn_info(TNVRPC_xdr_stream *x, dbconn_info *c)
{
    // readonly travels as a short here and keeps its value, where MapCall sends a bool that turns
    // 2 into 1.
    return TNVXDR_uns32(x, &c->id) && TNVXDR_String(x, &c->domain) && TNVXDR_String(x, &c->database) &&
           TNVXDR_String(x, &c->connectopts) && TNVXDR_String(x, &c->user) && TNVXDR_String(x, &c->opsys) &&
           TNVXDR_String(x, &c->application) && TNVXDR_String(x, &c->machine) && TNVXDR_uns32(x, &c->processid) &&
           TNVRPC_xdr_short(x, &c->readonly) && TNVXDR_uns32(x, &c->connecttime);
}

int TNVXDR_dbconn_info_list(TNVRPC_xdr_stream *x, dbconn_info_list *l)
{
    // UINT32_MAX sets no limit of its own on the count. sizeof is the step between elements in
    // memory, not their size on the wire.
    return TNVRPC_xdr_array(x, reinterpret_cast<char **>(&l->val), &l->count, UINT32_MAX, sizeof(dbconn_info),
                            TNVRPC_routine<TNVXDR_dbconn_info>);
}

int TNVXDR_dbserv_info(TNVRPC_xdr_stream *x, dbserv_info *s)
{
    // nconns and the count inside conns are sent separately, and nothing here compares them.
    return TNVXDR_uns32(x, &s->id) && TNVXDR_String(x, &s->section) && TNVXDR_uns32(x, &s->pid) &&
           TNVXDR_uns16(x, &s->nconns) && TNVXDR_uns16(x, &s->reserved) && TNVXDR_uns16(x, &s->port) &&
           TNVXDR_uns16(x, &s->spxport) && TNVXDR_dbconn_info_list(x, &s->conns);
}

int TNVXDR_dbserv_info_list(TNVRPC_xdr_stream *x, dbserv_info_list *l)
{
    return TNVRPC_xdr_array(x, reinterpret_cast<char **>(&l->val), &l->count, UINT32_MAX, sizeof(dbserv_info),
                            TNVRPC_routine<TNVXDR_dbserv_info>);
}

int TNVXDR_mapsv_getinfo_reply(TNVRPC_xdr_stream *x, mapsv_getinfo_reply *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_dbserv_info_list(x, &r->agents) &&
           TNVXDR_String(x, &r->version) && TNVXDR_uns32(x, &r->reserved);
}

int TNVXDR_mapsv_shutdown_request(TNVRPC_xdr_stream *x, mapsv_shutdown_request *r)
{
    return TNVXDR_uns32(x, &r->target) && TNVXDR_uns16(x, &r->mode) && name(x, &r->requester);
}

int TNVXDR_mapsv_shutdown_reply(TNVRPC_xdr_stream *x, mapsv_shutdown_reply *r)
{
    return TNVXDR_errcode_t(x, &r->status) && TNVXDR_sgn16(x, &r->reserved) && TNVXDR_String(x, &r->message);
}

namespace {

// The arm of an unknown control type: 512 characters of one unit each.
int control_data(TNVRPC_xdr_stream *x, char *data)
{
    // A vector has no count in front: 512 units of 4 bytes make 2048 bytes.
    return TNVRPC_xdr_vector(x, data, MAPSVCTL_DATA, 1, TNVRPC_routine<TNVRPC_xdr_char>);
}

}  // namespace

int TNVXDR_mapsv_control_request(TNVRPC_xdr_stream *x, mapsv_control_request *r)
{
    // The entry with the null routine ends the table; a type not listed before it goes to
    // control_data.
    static const TNVRPC_xdr_discrim arms[] = {
        {MAPSVCTL_GETINFO, TNVRPC_routine<TNVXDR_mapsv_getinfo_request>},
        {MAPSVCTL_SHUTDOWN, TNVRPC_routine<TNVXDR_mapsv_shutdown_request>},
        {0, nullptr}};
    // The type goes first and picks the arm. Freeing picks by it too, so it must not change while
    // the arm holds heap strings.
    return TNVRPC_xdr_union(x, &r->type, reinterpret_cast<char *>(&r->u), arms, TNVRPC_routine<control_data>);
}

int TNVXDR_mapsv_control_reply(TNVRPC_xdr_stream *x, mapsv_control_reply *r)
{
    static const TNVRPC_xdr_discrim arms[] = {
        {MAPSVCTL_GETINFO, TNVRPC_routine<TNVXDR_mapsv_getinfo_reply>},
        {MAPSVCTL_SHUTDOWN, TNVRPC_routine<TNVXDR_mapsv_shutdown_reply>},
        {0, nullptr}};
    return TNVRPC_xdr_union(x, &r->type, reinterpret_cast<char *>(&r->u), arms, TNVRPC_routine<control_data>);
}

}  // namespace tnv
