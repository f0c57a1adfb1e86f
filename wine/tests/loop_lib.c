/*
 * A J2534 library without a bus, for the bridge's own timing (wine/test, wine/bench): every
 * call succeeds at once; each record written comes back once to a read on its channel, and
 * a read with nothing there waits out its Timeout or until a write or PassThruDisconnect.
 * Behaviour is tested against libtalvo-j2534 on a real SocketCAN kernel; this measures only
 * what the bridge adds. Safe from several threads, as the helper calls it.
 */
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "j2534.h"

#define CHANNELS 4
#define HELD 64

static struct {
    int open;
    PASSTHRU_MSG held[HELD];
    unsigned head, count;
} g_ch[CHANNELS + 1];
static j2534_ulong g_next;
static pthread_mutex_t g_mx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void init_cv(void)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cv, &a);
}

static int valid(j2534_ulong ch)
{
    return ch >= 1 && ch <= CHANNELS && g_ch[ch].open;
}

j2534_status PassThruOpen(const void *pName, j2534_ulong *pDeviceID)
{
    (void)pName;
    if (!pDeviceID)
        return ERR_NULL_PARAMETER;
    pthread_once(&g_once, init_cv);
    *pDeviceID = 1;
    return STATUS_NOERROR;
}
j2534_status PassThruClose(j2534_ulong DeviceID)
{
    (void)DeviceID;
    pthread_mutex_lock(&g_mx);
    for (int i = 1; i <= CHANNELS; i++)
        g_ch[i].open = 0;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mx);
    return STATUS_NOERROR;
}
j2534_status PassThruConnect(j2534_ulong DeviceID, j2534_ulong ProtocolID, j2534_ulong Flags,
                             j2534_ulong BaudRate, j2534_ulong *pChannelID)
{
    (void)DeviceID, (void)ProtocolID, (void)Flags, (void)BaudRate;
    if (!pChannelID)
        return ERR_NULL_PARAMETER;
    pthread_mutex_lock(&g_mx);
    j2534_ulong ch = 1 + g_next++ % CHANNELS;
    g_ch[ch].open = 1;
    g_ch[ch].head = g_ch[ch].count = 0;
    pthread_mutex_unlock(&g_mx);
    *pChannelID = ch;
    return STATUS_NOERROR;
}
j2534_status PassThruDisconnect(j2534_ulong ChannelID)
{
    pthread_mutex_lock(&g_mx);
    int ok = valid(ChannelID);
    if (ok)
        g_ch[ChannelID].open = 0;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mx);
    return ok ? STATUS_NOERROR : ERR_INVALID_CHANNEL_ID;
}
j2534_status PassThruReadMsgs(j2534_ulong ChannelID, PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs,
                              j2534_ulong Timeout)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += Timeout / 1000;
    until.tv_nsec += (long)(Timeout % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&g_mx);
    int timed_out = 0;
    while (valid(ChannelID) && pMsg && pNumMsgs && g_ch[ChannelID].count == 0 && !timed_out)
        timed_out = pthread_cond_timedwait(&g_cv, &g_mx, &until) != 0;
    j2534_status st = STATUS_NOERROR;
    if (!valid(ChannelID)) {
        st = ERR_INVALID_CHANNEL_ID;
    } else if (!pMsg || !pNumMsgs) {
        st = ERR_NULL_PARAMETER;
    } else {
        j2534_ulong want = *pNumMsgs ? *pNumMsgs : 1, k = 0;
        while (k < want && g_ch[ChannelID].count > 0) {
            pMsg[k++] = g_ch[ChannelID].held[g_ch[ChannelID].head];
            g_ch[ChannelID].head = (g_ch[ChannelID].head + 1) % HELD;
            g_ch[ChannelID].count--;
        }
        *pNumMsgs = k;
        if (k == 0)
            st = Timeout ? ERR_TIMEOUT : ERR_BUFFER_EMPTY;
    }
    pthread_mutex_unlock(&g_mx);
    return st;
}
j2534_status PassThruWriteMsgs(j2534_ulong ChannelID, const PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs,
                               j2534_ulong Timeout)
{
    (void)Timeout;
    if (!pMsg || !pNumMsgs)
        return ERR_NULL_PARAMETER;
    pthread_mutex_lock(&g_mx);
    if (!valid(ChannelID)) {
        pthread_mutex_unlock(&g_mx);
        return ERR_INVALID_CHANNEL_ID;
    }
    for (j2534_ulong i = 0; i < *pNumMsgs; i++)  /* a count of 0 writes nothing */
        if (g_ch[ChannelID].count < HELD)
            g_ch[ChannelID].held[(g_ch[ChannelID].head + g_ch[ChannelID].count++) % HELD] = pMsg[i];
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mx);
    return STATUS_NOERROR;
}
j2534_status PassThruStartMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterType, const PASSTHRU_MSG *pMaskMsg,
                                    const PASSTHRU_MSG *pPatternMsg, const PASSTHRU_MSG *pFlowControlMsg,
                                    j2534_ulong *pFilterID)
{
    (void)ChannelID, (void)FilterType, (void)pMaskMsg, (void)pPatternMsg, (void)pFlowControlMsg;
    if (!pFilterID)
        return ERR_NULL_PARAMETER;
    *pFilterID = 1;
    return STATUS_NOERROR;
}
j2534_status PassThruStopMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterID)
{
    (void)ChannelID, (void)FilterID;
    return STATUS_NOERROR;
}
j2534_status PassThruReadVersion(j2534_ulong DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                 char *pApiVersion)
{
    (void)DeviceID;
    if (!pFirmwareVersion || !pDllVersion || !pApiVersion)
        return ERR_NULL_PARAMETER;
    strcpy(pFirmwareVersion, "loop");
    strcpy(pDllVersion, "loop");
    strcpy(pApiVersion, "04.04");
    return STATUS_NOERROR;
}
j2534_status PassThruGetLastError(char *pErrorDescription)
{
    if (!pErrorDescription)
        return ERR_NULL_PARAMETER;
    pErrorDescription[0] = 0;
    return STATUS_NOERROR;
}
j2534_status PassThruIoctl(j2534_ulong ChannelID, j2534_ulong IoctlID, void *pInput, void *pOutput)
{
    (void)ChannelID, (void)IoctlID, (void)pInput, (void)pOutput;
    return STATUS_NOERROR;
}
