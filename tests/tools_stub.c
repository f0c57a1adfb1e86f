/* A J2534 library with ten of the eleven functions: PassThruIoctl is missing,
 * and passthru must refuse to run on it. */
#include "j2534.h"

/* This and the eight functions below it ignore their arguments and return ERR_FAILED, so no
   handle, message count, filter id or version string is ever written. The void casts mark the
   parameters as deliberately unused, which keeps compilers from warning about them. */
J2534_API j2534_status PassThruOpen(const void *n, j2534_ulong *d) { (void)n; (void)d; return ERR_FAILED; }
J2534_API j2534_status PassThruClose(j2534_ulong d) { (void)d; return ERR_FAILED; }
J2534_API j2534_status PassThruConnect(j2534_ulong d, j2534_ulong p, j2534_ulong f, j2534_ulong b, j2534_ulong *c)
{
    (void)d; (void)p; (void)f; (void)b; (void)c;
    return ERR_FAILED;
}
J2534_API j2534_status PassThruDisconnect(j2534_ulong c) { (void)c; return ERR_FAILED; }
J2534_API j2534_status PassThruReadMsgs(j2534_ulong c, PASSTHRU_MSG *m, j2534_ulong *n, j2534_ulong t)
{
    (void)c; (void)m; (void)n; (void)t;
    return ERR_FAILED;
}
J2534_API j2534_status PassThruWriteMsgs(j2534_ulong c, const PASSTHRU_MSG *m, j2534_ulong *n, j2534_ulong t)
{
    (void)c; (void)m; (void)n; (void)t;
    return ERR_FAILED;
}
J2534_API j2534_status PassThruStartMsgFilter(j2534_ulong c, j2534_ulong t, const PASSTHRU_MSG *m,
                                              const PASSTHRU_MSG *p, const PASSTHRU_MSG *f, j2534_ulong *id)
{
    (void)c; (void)t; (void)m; (void)p; (void)f; (void)id;
    return ERR_FAILED;
}
J2534_API j2534_status PassThruStopMsgFilter(j2534_ulong c, j2534_ulong id) { (void)c; (void)id; return ERR_FAILED; }
J2534_API j2534_status PassThruReadVersion(j2534_ulong d, char *a, char *b, char *c)
{
    (void)d; (void)a; (void)b; (void)c;
    return ERR_FAILED;
}
/* The one function here that succeeds and writes something: it ends the caller's buffer at its
   first byte, so the error text reads as empty instead of whatever the buffer held before. The
   pointer must be valid, with room for one char. */
J2534_API j2534_status PassThruGetLastError(char *t) { t[0] = 0; return STATUS_NOERROR; }
