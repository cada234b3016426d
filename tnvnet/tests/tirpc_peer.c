/* The independent peer of the interoperability tests, built on libtirpc
 * from rpcgen output.
 *
 *   tirpc_peer server tcp|udp          serve the test program on 127.0.0.1;
 *                                      prints "PORT n" once ready
 *   tirpc_peer client tcp|udp PORT     call a server on 127.0.0.1:PORT and
 *                                      print one line per check
 */
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tnvtest.h"

/* Runs one side of a small RPC test over loopback, as server or client, or dumps a sample
   encoding. In server mode serve() binds a socket, registers the rpcgen dispatcher and hands
   control to svc_run, which leads to the _svc procedures below. In client mode call() makes a
   fixed series of calls, ordinary ones first and ones meant to be refused later, and prints the
   numeric clnt_stat of each, where 0 is success. The port the server prints is the one the client
   takes as its argument. */
void tnvtest_prog_1(struct svc_req *, SVCXPRT *);

void *tnvtest_null_1_svc(void *arg, struct svc_req *rq)
{
    /* The result needs a real address: a NULL return tells an rpcgen dispatcher to send no reply,
       and the caller would time out. */
    static char dummy;
    (void)arg;
    (void)rq;
    return &dummy;
}

char **tnvtest_echo_1_svc(char **arg, struct svc_req *rq)
{
    static char *res;
    (void)rq;
    /* Copies only the pointer. The string belongs to the decoded arguments, which the dispatcher
       frees after it has sent the reply, and res is static because encoding happens after this
       function returns. */
    res = *arg;
    return &res;
}

int *tnvtest_sum_1_svc(intlist *arg, struct svc_req *rq)
{
    static int res;
    (void)rq;
    /* The static outlives the call, so without this reset each sum would start from the previous
       one. */
    res = 0;
    for (u_int i = 0; i < arg->intlist_len; i++)
        res += arg->intlist_val[i];
    return &res;
}

blob *tnvtest_blob_1_svc(blob *arg, struct svc_req *rq)
{
    static blob res;
    (void)rq;
    /* A shallow copy: the reply is encoded straight from the argument's bytes, so nothing is
       allocated or freed here. */
    res = *arg;
    return &res;
}

mixrec *tnvtest_mix_1_svc(mixrec *arg, struct svc_req *rq)
{
    static mixrec res;
    (void)rq;
    res = *arg;
    /* The scalar changes prove that the server really decoded the record. For the record call()
       sends, -5 becomes -4, 4000000000 doubles and wraps modulo 2^32 to 3705032704, -300 becomes
       -301 and 1 becomes 0. Pointer members still refer to the argument. */
    res.i += 1;
    res.u *= 2;
    res.s -= 1;
    res.b = !res.b;
    return &res;
}

static int serve(const char *proto)
{
    int udp = strcmp(proto, "udp") == 0;
    int sock = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    struct sockaddr_in a;
    /* Zeroing leaves the port at 0, so the kernel picks a free one; getsockname below reads it
       back for the PORT line. */
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || bind(sock, (struct sockaddr *)&a, sizeof a) != 0)
        return 1;
    socklen_t len = sizeof a;
    getsockname(sock, (struct sockaddr *)&a, &len);
    if (!udp && listen(sock, 16) != 0)
        return 1;
    SVCXPRT *x = udp ? svcudp_create(sock) : svctcp_create(sock, 0, 0);
    /* Protocol 0 registers the dispatcher in this process only and leaves the port mapper alone,
       so none has to be running. */
    if (x == NULL || !svc_register(x, TNVTEST_PROG, TNVTEST_V1, tnvtest_prog_1, 0))
        return 1;
    printf("PORT %u\n", ntohs(a.sin_port));
    /* Stdout is fully buffered when it is a pipe, and svc_run does not normally return, so without
       the flush a waiting parent would never see the port. */
    fflush(stdout);
    svc_run();
    return 1;
}

static bool_t xdr_hostile_count(XDR *x, void *unused)
{
    /* Encodes an element count of 2147483647 and no elements after it, so a server decoding an
       intlist runs out of data. The data pointer is ignored, which is why the call passes NULL. */
    u_int n = 0x7fffffffu;
    (void)unused;
    return xdr_u_int(x, &n);
}

/* A credential of flavour 3, which the runtime's server must refuse. */
static int marshal_flavour3(AUTH *a, XDR *x)
{
    struct opaque_auth cred = {3, NULL, 0}, verf = {AUTH_NONE, NULL, 0};
    (void)a;
    /* Credential first, then verifier: the order in which a call header carries them. */
    return xdr_opaque_auth(x, &cred) && xdr_opaque_auth(x, &verf);
}

static CLIENT *make_client(int udp, int port, u_long prog, u_long vers)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((unsigned short)port);
    /* RPC_ANYSOCK makes the library open the socket itself, and clnt_destroy then closes it. The
       nonzero port in the address keeps the library from asking the port mapper. */
    int sock = RPC_ANYSOCK;
    /* Used for UDP only, as the resend interval; the overall limit is the five seconds that call()
       passes to clnt_call. */
    struct timeval wait = {1, 0};
    CLIENT *c = udp ? clntudp_create(&a, prog, vers, wait, &sock) : clnttcp_create(&a, prog, vers, &sock, 0, 0);
    return c;
}

static int call(const char *proto, int port)
{
    int udp = strcmp(proto, "udp") == 0;
    struct timeval t = {5, 0};
    CLIENT *c = make_client(udp, port, TNVTEST_PROG, TNVTEST_V1);
    if (c == NULL) {
        printf("create failed\n");
        return 1;
    }
    enum clnt_stat st = clnt_call(c, TNVTEST_NULL, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, t);
    printf("null %d\n", st);

    /* A NULL result pointer makes the XDR decoder allocate the string, and clnt_freeres releases
       it after printing. */
    char *in = "hello, world", *out = NULL;
    st = clnt_call(c, TNVTEST_ECHO, (xdrproc_t)xdr_wrapstring, (char *)&in, (xdrproc_t)xdr_wrapstring, (char *)&out, t);
    printf("echo %d %s\n", st, out ? out : "(null)");
    clnt_freeres(c, (xdrproc_t)xdr_wrapstring, (char *)&out);

    int vals[5] = {1, 2, 3, 4, -5};
    intlist l = {5, vals};
    int sum = 0;
    st = clnt_call(c, TNVTEST_SUM, (xdrproc_t)xdr_intlist, (char *)&l, (xdrproc_t)xdr_int, (char *)&sum, t);
    printf("sum %d %d\n", st, sum);

    /* The UDP client has a fixed message buffer of under 10000 bytes, so the datagram case uses a
       smaller blob. */
    int n = udp ? 3000 : 10000;
    char *bytes = malloc(n);
    for (int i = 0; i < n; i++)
        bytes[i] = (char)(i * 7);
    blob b = {n, bytes}, rb = {0, NULL};
    st = clnt_call(c, TNVTEST_BLOB, (xdrproc_t)xdr_blob, (char *)&b, (xdrproc_t)xdr_blob, (char *)&rb, t);
    /* The length is compared first, so memcmp is not reached with a NULL or short result after a
       failed call. */
    printf("blob %d %u %d\n", st, rb.blob_len, rb.blob_len == (u_int)n && memcmp(rb.blob_val, bytes, n) == 0);
    clnt_freeres(c, (xdrproc_t)xdr_blob, (char *)&rb);
    free(bytes);

    int lv[3] = {7, 8, 9};
    pair p = {11, 12};
    mixrec m = {-5, 4000000000u, -300, 65000, 1, 1.5f, -2.25, "mix", {1, 2, 3, 4, 5}, {3, lv}, &p}, r;
    /* Zeroed so that decoding allocates the nested data, and so that a failed call prints defaults
       instead of stray memory. */
    memset(&r, 0, sizeof r);
    st = clnt_call(c, TNVTEST_MIX, (xdrproc_t)xdr_mixrec, (char *)&m, (xdrproc_t)xdr_mixrec, (char *)&r, t);
    printf("mix %d %d %u %d %u %d %g %g %s %d%d%d%d%d %u:%d,%d,%d %d:%d\n", st, r.i, r.u, r.s, r.us, r.b, r.f, r.d,
           r.name ? r.name : "-", r.fixed[0], r.fixed[1], r.fixed[2], r.fixed[3], r.fixed[4], r.list.intlist_len,
           r.list.intlist_len > 2 ? r.list.intlist_val[0] : 0, r.list.intlist_len > 2 ? r.list.intlist_val[1] : 0,
           r.list.intlist_len > 2 ? r.list.intlist_val[2] : 0, r.opt ? r.opt->a : 0, r.opt ? r.opt->b : 0);
    clnt_freeres(c, (xdrproc_t)xdr_mixrec, (char *)&r);

    /* Procedure 7 of the runtime's test server answers the caller's
     * AUTH_UNIX machine name ("-" for another credential). */
    char *who = NULL;
    st = clnt_call(c, 7, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_wrapstring, (char *)&who, t);
    printf("none %d %s\n", st, who ? who : "(null)");
    clnt_freeres(c, (xdrproc_t)xdr_wrapstring, (char *)&who);
    gid_t groups[3] = {4, 24, 27};
    /* Kept so the client's original handle can be put back, and to serve as the template for the
       altered one below. */
    AUTH *none = c->cl_auth;
    c->cl_auth = authunix_create("tirpc-peer", 1000, 1000, 3, groups);
    who = NULL;
    st = clnt_call(c, 7, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_wrapstring, (char *)&who, t);
    printf("unix %d %s\n", st, who ? who : "(null)");
    clnt_freeres(c, (xdrproc_t)xdr_wrapstring, (char *)&who);
    auth_destroy(c->cl_auth);
    AUTH bad = *none;
    /* The operations table is copied too, since changing it through the pointer would alter the
       original handle's table as well. */
    struct auth_ops bad_ops = *none->ah_ops;
    bad_ops.ah_marshal = marshal_flavour3;
    bad.ah_ops = &bad_ops;
    c->cl_auth = &bad;
    st = clnt_call(c, TNVTEST_NULL, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, t);
    struct rpc_err ae;
    clnt_geterr(c, &ae);
    /* re_why is meaningful only for an authentication error, hence -1 for any other status. */
    printf("badcred %d %d\n", st, st == RPC_AUTHERROR ? (int)ae.re_why : -1);
    /* bad lives on this stack frame, so it must be swapped out before later calls use the client. */
    c->cl_auth = none;

    st = clnt_call(c, 99, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, t);
    printf("noproc %d\n", st);
    st = clnt_call(c, TNVTEST_SUM, (xdrproc_t)xdr_hostile_count, NULL, (xdrproc_t)xdr_int, (char *)&sum, t);
    printf("garbage %d\n", st);
    clnt_destroy(c);

    /* The version is fixed when a client is created, so a new one is needed. Creation does not
       check it with the server; a mismatch shows up only in the first call. */
    c = make_client(udp, port, TNVTEST_PROG, 3);
    st = clnt_call(c, TNVTEST_NULL, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, t);
    struct rpc_err e;
    clnt_geterr(c, &e);
    printf("progvers %d %lu %lu\n", st, (unsigned long)e.re_vers.low, (unsigned long)e.re_vers.high);
    clnt_destroy(c);

    c = make_client(udp, port, TNVTEST_PROG + 1, 1);
    st = clnt_call(c, TNVTEST_NULL, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, t);
    printf("noprog %d\n", st);
    clnt_destroy(c);
    return 0;
}

/* Prints the XDR encoding of the reference mixrec in hex. */
static int encode(void)
{
    int lv[3] = {7, 8, 9};
    pair p = {11, 12};
    mixrec m = {-5, 4000000000u, -300, 65000, 1, 1.5f, -2.25, "mix", {1, 2, 3, 4, 5}, {3, lv}, &p};
    char buf[512];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    if (!xdr_mixrec(&x, &m))
        return 1;
    /* xdr_getpos gives the bytes written so far, not the buffer size. The cast below matters where
       char is signed: byte fb would otherwise print as fffffffb. */
    for (u_int i = 0; i < xdr_getpos(&x); i++)
        printf("%02x", (unsigned char)buf[i]);
    printf("\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "encode") == 0)
        return encode();
    if (argc >= 3 && strcmp(argv[1], "server") == 0)
        return serve(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "client") == 0)
        return call(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: tirpc_peer server tcp|udp | client tcp|udp PORT\n");
    return 2;
}
