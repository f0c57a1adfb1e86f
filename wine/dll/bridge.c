/*
 * talvo-j2534's J2534-1 04.04 DLL for Windows applications under Wine.
 *
 * Built for i686 and x86_64 with mingw-w64. It exports the fourteen PassThru functions
 * (__stdcall, plain names from bridge.def) and forwards each call over TCP on the loopback
 * to talvo-wine-helper, a Linux process that makes the call in libtalvo-j2534.so.1 on the
 * SocketCAN interface (wire: bridge.h). Wine's Winsock has no AF_UNIX, hence TCP.
 *
 * Settings come from this DLL's own key under HKLM\SOFTWARE\PassThruSupport.04.04, the one
 * whose FunctionLibrary names this file: Interface, Address, Port, TokenFile, HelperCommand
 * and ErrorText (talvo-wine writes them).
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534_records.h"

#include "bridge.h"
#include "link.h"

#define API __stdcall
#define APP_TEXT 80           /* J2534 applications pass char[80] for every text */
#define MAX_CONFIG 4096u      /* entries of one configuration list */

/* The bridge's own texts, UTF-8 like the library's, delivered the same way. */
static const char T_VOLTAGE[] = "Напряжение программирования этот интерфейс CAN не подаёт.";
static const char T_LONG_LIST[] = "Список параметров длиннее, чем передаёт мост.";

/* Calls take turns in arrival order: a thread that ends one slice of a long read and asks
 * for the next stands behind a writer that came meanwhile. */
static CRITICAL_SECTION g_cs;
static CONDITION_VARIABLE g_turn;
static unsigned g_ticket, g_serving;

/* ---- turns ---------------------------------------------------------------------------- */

static void lock(void)
{
    EnterCriticalSection(&g_cs);
    unsigned mine = g_ticket++;
    while (mine != g_serving)
        SleepConditionVariableCS(&g_turn, &g_cs, INFINITE);
    LeaveCriticalSection(&g_cs);
}

static void unlock(void)
{
    EnterCriticalSection(&g_cs);
    g_serving++;
    LeaveCriticalSection(&g_cs);
    WakeAllConditionVariable(&g_turn);
}

/* ---- texts ---------------------------------------------------------------------------- */

/* Into an application's 80-byte buffer: the ANSI code page (or UTF-8 as it is), cut after
 * the last whole character that fits in 79 bytes, then NUL. */
static void put_text(char *dst, const char *utf8)
{
    size_t n = strlen(utf8);
    if (g_utf8) {
        if (n > APP_TEXT - 1) {
            n = APP_TEXT - 1;
            while (n > 0 && ((unsigned char)utf8[n] & 0xC0) == 0x80)
                n--;
        }
        memcpy(dst, utf8, n);
        dst[n] = 0;
        return;
    }
    WCHAR w[TB_TEXT];
    int wn = MultiByteToWideChar(CP_UTF8, 0, utf8, (int)(n < TB_TEXT ? n : TB_TEXT - 1), w, TB_TEXT);
    int k = 0, bytes = 0;
    while (k < wn) {
        int step = (IS_HIGH_SURROGATE(w[k]) && k + 1 < wn) ? 2 : 1;
        int b = WideCharToMultiByte(CP_ACP, 0, w, k + step, NULL, 0, NULL, NULL);
        if (b <= 0 || b > APP_TEXT - 1)
            break;
        k += step;
        bytes = b;
    }
    if (k > 0)
        WideCharToMultiByte(CP_ACP, 0, w, k, dst, APP_TEXT - 1, NULL, NULL);
    dst[bytes] = 0;
}


static unsigned char *put_msg(unsigned char *p, const PASSTHRU_MSG *m)
{
    uint32_t n = m->DataSize > TB_MSG_DATA ? TB_MSG_DATA : m->DataSize;
    memcpy(p, m, TB_MSG_HEAD);
    memcpy(p + TB_MSG_HEAD, m->Data, n);
    return p + TB_MSG_HEAD + n;
}

/* 0, or -1 when the answer is short or malformed */
static int get_msg(const unsigned char **p, const unsigned char *end, PASSTHRU_MSG *m)
{
    PASSTHRU_MSG head;
    if (end - *p < (ptrdiff_t)TB_MSG_HEAD)
        return -1;
    memcpy(&head, *p, TB_MSG_HEAD);
    if (head.DataSize > TB_MSG_DATA || end - *p < (ptrdiff_t)(TB_MSG_HEAD + head.DataSize))
        return -1;
    memcpy(m, *p, TB_MSG_HEAD + head.DataSize);
    *p += TB_MSG_HEAD + head.DataSize;
    return 0;
}

/* ---- the fourteen functions ----------------------------------------------------------- */

long API PassThruOpen(void *pName, unsigned long *pDeviceID)
{
    uint32_t a[6] = {0};
    const char *name = pName;
    long st;

    lock();
    if (g_link == LINK_LOST)
        drop_link(LINK_IDLE);  /* a fresh start, perhaps of a fresh helper */
    load_settings();
    /* no name, or the device's registered name: the interface the registry gives */
    if (!name || !name[0] || (g_cfg.name[0] && strcmp(name, g_cfg.name) == 0))
        name = g_cfg.iface[0] ? g_cfg.iface : NULL;
    if (!name)
        a[TB_NULLS] |= TB_NULL(0);
    if (!pDeviceID)
        a[TB_NULLS] |= TB_NULL(1);
    size_t n = name ? strlen(name) + 1 : 0;
    if (n > 1024)
        n = 1024;
    memcpy(body_out(), name ? name : "", n);
    body_out()[n ? n - 1 : 0] = 0;
    st = transact(TB_OPEN, a, (uint32_t)n);
    if (st == 0 && pDeviceID)
        *pDeviceID = g_rsp.r[0];
    unlock();
    return st;
}

static long simple(uint32_t op, uint32_t a0, uint32_t a1)
{
    uint32_t a[6] = {a0, a1};
    lock();
    long st = transact(op, a, 0);
    unlock();
    return st;
}

long API PassThruClose(unsigned long DeviceID)
{
    return simple(TB_CLOSE, DeviceID, 0);
}

long API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                         unsigned long BaudRate, unsigned long *pChannelID)
{
    uint32_t a[6] = {DeviceID, ProtocolID, Flags, BaudRate};
    if (!pChannelID)
        a[TB_NULLS] |= TB_NULL(0);
    lock();
    long st = transact(TB_CONNECT, a, 0);
    if (st == 0 && pChannelID)
        *pChannelID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruDisconnect(unsigned long ChannelID)
{
    return simple(TB_DISCONNECT, ChannelID, 0);
}

struct read_call {
    uint32_t channel;
    PASSTHRU_MSG *msgs;
};

/* One slice of a read, with the turn held only for it. */
static int32_t read_slice(void *ctx, uint32_t index, uint32_t *n, uint32_t timeout)
{
    struct read_call *rc = ctx;
    uint32_t a[6] = {rc->channel, *n, timeout};
    lock();
    long st = transact(TB_READ, a, 0);
    *n = TB_NOT_COUNTED;
    if (g_link == LINK_UP && (g_rsp.r[1] & TB_COUNT_SET)) {
        const unsigned char *p = answer(), *end = p + answer_len();
        uint32_t k;
        for (k = 0; k < g_rsp.r[0] && k < TB_BATCH; k++)
            if (get_msg(&p, end, &rc->msgs[index + k]) != 0)
                break;
        *n = k;
    }
    unlock();
    return (int32_t)st;
}

static uint32_t dll_slice(void *ctx)
{
    (void)ctx;
    return TB_SLICE_MS;
}

static uint64_t dll_now(void)
{
    return GetTickCount64();
}

long API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                          unsigned long Timeout)
{
    if (!pMsg || !pNumMsgs) {  /* the library names the fault */
        uint32_t a[6] = {ChannelID, 0, Timeout};
        a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pNumMsgs ? 0 : TB_NULL(1));
        lock();
        long st = transact(TB_READ, a, 0);
        unlock();
        return st;
    }
    struct read_call rc = {ChannelID, pMsg};
    tb_reader r = {&rc, read_slice, dll_slice, dll_now, TB_BATCH};
    uint32_t got;
    int32_t st = tb_sliced_read(&r, *pNumMsgs, Timeout, &got);
    if (got != TB_NOT_COUNTED)
        *pNumMsgs = got;
    return st;
}

long API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pNumMsgs,
                           unsigned long Timeout)
{
    uint32_t a[6] = {ChannelID, 0, Timeout};
    uint32_t total = pNumMsgs ? *pNumMsgs : 0, done = 0;
    long st;
    if (!pMsg || !pNumMsgs) {
        a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pNumMsgs ? 0 : TB_NULL(1));
        total = 0;
    }
    /* in batches; each one whole, and other threads' calls may come between them */
    do {
        uint32_t k = total - done > TB_BATCH ? TB_BATCH : total - done, i;
        unsigned char *p = body_out();
        for (i = 0; i < k; i++)
            p = put_msg(p, &pMsg[done + i]);
        a[1] = k;
        lock();
        st = transact(TB_WRITE, a, (uint32_t)(p - body_out()));
        int counted = g_link == LINK_UP && (g_rsp.r[1] & TB_COUNT_SET);
        uint32_t sent = counted ? g_rsp.r[0] : 0;
        unlock();
        if (!counted) {
            if (done > 0 && pNumMsgs)
                *pNumMsgs = done;
            return st;
        }
        done += sent;
        if (st != 0 || sent < k)
            break;
    } while (done < total);
    if (pNumMsgs)
        *pNumMsgs = done;
    return st;
}

long API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg, unsigned long *pMsgID,
                                  unsigned long TimeInterval)
{
    uint32_t a[6] = {ChannelID, TimeInterval};
    unsigned char *p = body_out();
    a[TB_NULLS] = (pMsg ? 0 : TB_NULL(0)) | (pMsgID ? 0 : TB_NULL(1));
    if (pMsg)
        p = put_msg(p, pMsg);
    lock();
    long st = transact(TB_START_PERIODIC, a, (uint32_t)(p - body_out()));
    if (st == 0 && pMsgID)
        *pMsgID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID)
{
    return simple(TB_STOP_PERIODIC, ChannelID, MsgID);
}

long API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType, PASSTHRU_MSG *pMaskMsg,
                                PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                unsigned long *pFilterID)
{
    uint32_t a[6] = {ChannelID, FilterType};
    const PASSTHRU_MSG *m[3] = {pMaskMsg, pPatternMsg, pFlowControlMsg};
    unsigned char *p = body_out();
    int i;
    for (i = 0; i < 3; i++) {
        if (m[i])
            p = put_msg(p, m[i]);
        else
            a[TB_NULLS] |= TB_NULL(i);
    }
    if (!pFilterID)
        a[TB_NULLS] |= TB_NULL(3);
    lock();
    long st = transact(TB_START_FILTER, a, (uint32_t)(p - body_out()));
    if (st == 0 && pFilterID)
        *pFilterID = g_rsp.r[0];
    unlock();
    return st;
}

long API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID)
{
    return simple(TB_STOP_FILTER, ChannelID, FilterID);
}

long API PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber, unsigned long Voltage)
{
    (void)DeviceID, (void)PinNumber, (void)Voltage;
    lock();
    long st = own_failure(ERR_NOT_SUPPORTED, T_VOLTAGE);
    unlock();
    return st;
}

long API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion, char *pDllVersion,
                             char *pApiVersion)
{
    uint32_t a[6] = {DeviceID};
    char *out[3] = {pFirmwareVersion, pDllVersion, pApiVersion};
    int i;
    for (i = 0; i < 3; i++)
        if (!out[i])
            a[TB_NULLS] |= TB_NULL(i);
    lock();
    long st = transact(TB_READ_VERSION, a, 0);
    if (st == 0) {
        const char *p = (const char *)answer(), *end = p + answer_len();
        for (i = 0; i < 3 && p < end; i++) {
            char text[TB_TEXT];
            size_t n = strnlen(p, (size_t)(end - p));
            snprintf(text, sizeof text, "%.*s", (int)n, p);
            put_text(out[i], text);
            p += n + 1;
        }
    }
    unlock();
    return st;
}

long API PassThruGetLastError(char *pErrorDescription)
{
    uint32_t a[6] = {0};
    long st = 0;
    lock();
    if (!pErrorDescription) {
        a[TB_NULLS] = TB_NULL(0);
        st = g_link == LINK_UP ? transact(TB_LAST_ERROR, a, 0) : ERR_NULL_PARAMETER;
    } else if (g_own_last || g_link != LINK_UP) {
        put_text(pErrorDescription, g_own_text);
    } else {
        st = transact(TB_LAST_ERROR, a, 0);
        if (st == 0) {
            char text[TB_TEXT];
            uint32_t n = (uint32_t)strnlen((const char *)answer(), answer_len());
            snprintf(text, sizeof text, "%.*s", (int)n, (const char *)answer());
            put_text(pErrorDescription, text);
        } else if (g_link != LINK_UP) {  /* lost on the way: the bridge's own text */
            put_text(pErrorDescription, g_own_text);
            st = 0;
        }
    }
    unlock();
    return st;
}

long API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void *pInput, void *pOutput)
{
    uint32_t a[6] = {ChannelID, IoctlID};
    SCONFIG_LIST *list = NULL;
    long st;

    lock();
    if (IoctlID == GET_CONFIG || IoctlID == SET_CONFIG) {
        /* Both take their list at pInput, as J2534 applications pass it; the helper hands it
         * to the library where the library reads it. */
        list = pInput;
        if (!list)
            a[TB_NULLS] |= TB_NULL(0);
        else if (!list->ConfigPtr)
            a[TB_NULLS] |= TB_NULL(1);
        else if (list->NumOfParams > MAX_CONFIG) {
            st = own_failure(ERR_EXCEEDED_LIMIT, T_LONG_LIST);
            unlock();
            return st;
        }
        a[2] = list ? list->NumOfParams : 0;
        if (list && list->ConfigPtr)
            memcpy(body_out(), list->ConfigPtr, (size_t)a[2] * sizeof(SCONFIG));
    } else {
        a[TB_NULLS] = (pInput ? 0 : TB_NULL(0)) | (pOutput ? 0 : TB_NULL(2));
    }
    uint32_t body = list && list->ConfigPtr ? a[2] * (uint32_t)sizeof(SCONFIG) : 0;
    st = transact(TB_IOCTL, a, body);
    if (g_link == LINK_UP) {
        if (IoctlID == GET_CONFIG && list && list->ConfigPtr && answer_len() == body)
            memcpy(list->ConfigPtr, answer(), body);  /* what the library wrote, failure or not */
        else if (IoctlID != GET_CONFIG && IoctlID != SET_CONFIG && pOutput && (g_rsp.r[1] & 1))
            *(unsigned long *)pOutput = g_rsp.r[0];
    }
    unlock();
    return st;
}

BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        /* nothing here that may load or wait: Winsock starts with the first call */
        g_module = inst;
        InitializeCriticalSection(&g_cs);
        InitializeConditionVariable(&g_turn);
        DisableThreadLibraryCalls(inst);
    }
    return TRUE;
}
