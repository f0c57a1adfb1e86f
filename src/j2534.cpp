// The J2534 boundary: the device and channel functions, message transfer,
// filters and IOCTL.
//
// Every call runs to completion on the caller's thread; the library starts
// no threads. Calls may come from several threads at once: each takes the
// device's or the channel's lock for its bookkeeping only (state.cpp).

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include "internal.h"

enum { RX_QUEUE_BYTES = 1 << 20 };  // the kernel doubles it: ~2700 frames

static bool is_rate(uint32_t r)
{
    return r == 125000 || r == 250000 || r == 500000 || r == 1000000;
}

// ---- Device ----------------------------------------------------------------

static bool device_ok(uint32_t device_id)
{
    if (g_open && device_id == 1)
        return true;
    set_error(E_NOT_OPEN);
    return false;
}

// First interface in /proc/net/dev whose type is ARPHRD_CAN (280).
static int first_can(char out[16])
{
    FILE *list = fopen("/proc/net/dev", "r");
    if (!list)
        return 0;
    char line[256], name[16], path[64], type[16];
    while (fgets(line, sizeof line, list)) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        const char *p = line;
        while (*p == ' ')
            p++;
        size_t n = strlen(p);
        if (n == 0 || n >= sizeof name)
            continue;  // a long name is never cut short
        memcpy(name, p, n + 1);
        snprintf(path, sizeof path, "/sys/class/net/%s/type", name);
        FILE *tf = fopen(path, "r");
        if (!tf)
            continue;
        bool can = fgets(type, sizeof type, tf) && (int32_t)strtol(type, nullptr, 10) == 280;
        fclose(tf);
        if (can) {
            snprintf(out, 16, "%s", name);
            fclose(list);
            return 1;
        }
    }
    fclose(list);
    return 0;
}

static int open_device(const char *name, j2534_ulong *pDeviceID)
{
    if (g_open)
        return set_error(E_IN_USE);
    char found[16];
    if (!name || !name[0]) {
        if (!first_can(found))
            return set_error(E_NO_CAN_IF);
        name = found;
    }
    size_t n = strlen(name);
    if (n > 15 || if_nametoindex(name) == 0)
        return set_error(E_NO_IF);
    // every channel was torn down, and zeroed, by the last close
    memcpy(g_ifname, name, n + 1);
    g_open = 1;
    *pDeviceID = 1;
    g_error[0] = '\0';
    return STATUS_NOERROR;
}

extern "C" J2534_API j2534_status PassThruOpen(const void *pName, j2534_ulong *pDeviceID)
{
    if (!pDeviceID)
        return set_error(E_NULL_DEVICE);
    pthread_mutex_lock(&g_device_lock);
    int r = open_device((const char *)pName, pDeviceID);
    pthread_mutex_unlock(&g_device_lock);
    return r;
}

extern "C" J2534_API j2534_status PassThruClose(j2534_ulong DeviceID)
{
    pthread_mutex_lock(&g_device_lock);
    bool ok = device_ok(DeviceID);
    if (ok) {
        // the calls on them leave first: woken, they return ERR_INVALID_CHANNEL_ID
        for (struct channel &ch : g_ch)
            channel_teardown(&ch);
        g_open = 0;
        g_ifname[0] = '\0';
    }
    pthread_mutex_unlock(&g_device_lock);
    return ok ? STATUS_NOERROR : ERR_INVALID_DEVICE_ID;
}

extern "C" J2534_API j2534_status PassThruReadVersion(j2534_ulong DeviceID, char *pFirmwareVersion,
                                                      char *pDllVersion, char *pApiVersion)
{
    pthread_mutex_lock(&g_device_lock);
    bool ok = device_ok(DeviceID);
    pthread_mutex_unlock(&g_device_lock);
    if (!ok)
        return ERR_INVALID_DEVICE_ID;
    if (!pFirmwareVersion || !pDllVersion || !pApiVersion)
        return set_error(E_NULL_VERSION);
    memcpy(pFirmwareVersion, "socketcan", 10);
    memcpy(pDllVersion, "talvo-j2534 1.0", 16);
    memcpy(pApiVersion, "04.04", 6);
    return STATUS_NOERROR;
}

// J2534 applications pass 80 bytes, and some texts are longer: the longest
// prefix that fits, cut where a UTF-8 character begins.
enum { ERROR_TEXT_OUT = 80 };

extern "C" J2534_API j2534_status PassThruGetLastError(char *pErrorDescription)
{
    if (!pErrorDescription)
        return ERR_NULL_PARAMETER;
    size_t n = strnlen(g_error, sizeof g_error - 1);
    if (n > ERROR_TEXT_OUT - 1) {
        n = ERROR_TEXT_OUT - 1;
        while (n > 0 && ((unsigned char)g_error[n] & 0xC0) == 0x80)
            n--;  // g_error[n], the first byte cut off, continues a character
    }
    memcpy(pErrorDescription, g_error, n);
    pErrorDescription[n] = '\0';
    return STATUS_NOERROR;
}

// ---- Channels --------------------------------------------------------------

// A CAN_RAW socket on the device's interface, set up for a channel, in *out.
static int open_socket(int *out)
{
    // close-on-exec: a program the application starts gets no CAN socket
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0)
        return set_error(E_SOCKET);
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = (int)if_nametoindex(g_ifname);
    if (addr.can_ifindex == 0) {
        // Linux binds index 0 to every CAN interface of the host
        close(s);
        return set_error(E_NO_IF);
    }
    if (bind(s, (struct sockaddr *)&addr, sizeof addr) < 0) {
        close(s);
        return set_error(E_BIND);
    }
    int off = 0;
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off);
    // The socket queue is the only receive buffer. The default holds about 280
    // frames, less than one 4095-byte message (586 frames): room for several,
    // forced where the caller may, else as much as net.core.rmem_max allows.
    int room = RX_QUEUE_BYTES;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // ISO 15765 reception times a silent sender by when its frames arrived
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    fcntl(s, F_SETFL, O_NONBLOCK);
    // Disconnect makes it readable to end every wait on the channel at once.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(s);
        return set_error(E_SOCKET);
    }
    out[0] = s;
    out[1] = wake;
    return STATUS_NOERROR;
}

static int connect_channel(j2534_ulong ProtocolID, j2534_ulong BaudRate, j2534_ulong *pChannelID)
{
    int slot = channel_reserve();
    if (slot < 0)
        return set_error(E_NO_SLOT);
    int fds[2] = {-1, -1};
    if (int r = open_socket(fds)) {
        channel_release(slot);
        return r;
    }
    struct channel &ch = g_ch[slot];  // reserved: no call gets in before it is published
    channel_lock(&ch);
    memset(&ch, 0, sizeof ch);
    ch.sock = fds[0];
    ch.wake = fds[1];
    ch.protocol_id = ProtocolID;
    ch.baud_rate = BaudRate;
    ch.config.bs_tx = ch.config.stmin_tx = CONFIG_NOT_SET;
    ch.config.wft_max = N_WFTMAX;
    channel_unlock(&ch);
    channel_publish(slot);
    *pChannelID = (j2534_ulong)slot + 1;
    return STATUS_NOERROR;
}

extern "C" J2534_API j2534_status PassThruConnect(j2534_ulong DeviceID, j2534_ulong ProtocolID,
                                                  j2534_ulong Flags, j2534_ulong BaudRate,
                                                  j2534_ulong *pChannelID)
{
    (void)Flags;  // the frame format is chosen per message
    if (!pChannelID)
        return set_error(E_NULL_CHANNEL);
    pthread_mutex_lock(&g_device_lock);
    int r;
    if (!device_ok(DeviceID))
        r = ERR_INVALID_DEVICE_ID;
    else if (ProtocolID != CAN && ProtocolID != ISO15765)
        r = set_error(E_PROTOCOL);
    else if (!is_rate(BaudRate))
        r = set_error(E_BAUDRATE);
    else
        r = connect_channel(ProtocolID, BaudRate, pChannelID);
    pthread_mutex_unlock(&g_device_lock);
    return r;
}

extern "C" J2534_API j2534_status PassThruDisconnect(j2534_ulong ChannelID)
{
    uint32_t i = ChannelID - 1u;
    if (i >= MAX_CHANNELS || !channel_teardown(&g_ch[i]))
        return set_error(E_CHANNEL);
    return STATUS_NOERROR;
}

// ---- Messages --------------------------------------------------------------

static int write_msgs(struct channel *ch, const PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs)
{
    if (!pMsg || !pNumMsgs)
        return set_error(E_NULL_WRITE);
    uint32_t n = *pNumMsgs;
    *pNumMsgs = 0;
    for (uint32_t i = 0; i < n; i++) {
        const PASSTHRU_MSG *m = &pMsg[i];
        if (m->ProtocolID != 0 && m->ProtocolID != ch->protocol_id)
            return set_error(E_MSG_PROTOCOL);
        if (m->DataSize < 4)
            return set_error(E_MSG_NO_ID);
        uint32_t id = be32(m->Data);
        uint32_t len = m->DataSize - 4;
        // bits 29..31 would make it an error or remote frame, or flip the format
        if (id > CAN_EFF_MASK)
            return set_error(E_ID_LONG);
        int r;
        if (ch->protocol_id == CAN) {
            if (len > 8)
                return set_error(E_CAN_LONG);
            r = send_frame(ch->sock, ch->wake, id, m->Data + 4, (uint8_t)len, m->TxFlags);
        } else {
            r = isotp_send(ch, id, m->Data + 4, len, m->TxFlags);
        }
        if (r)
            return r;
        *pNumMsgs = i + 1;
    }
    return STATUS_NOERROR;
}

extern "C" J2534_API j2534_status PassThruWriteMsgs(j2534_ulong ChannelID, const PASSTHRU_MSG *pMsg,
                                                    j2534_ulong *pNumMsgs, j2534_ulong Timeout)
{
    (void)Timeout;  // every record is on the wire before the call returns
    struct channel *ch = find_channel(ChannelID);
    if (!ch)
        return ERR_INVALID_CHANNEL_ID;
    int r = write_msgs(ch, pMsg, pNumMsgs);
    channel_leave(ch);
    return r;
}

void fill_record(PASSTHRU_MSG *m, uint32_t protocol, uint32_t rx_status, uint32_t id, uint32_t tx_flags,
                 const uint8_t *payload, uint32_t len, uint32_t stamp)
{
    m->ProtocolID = protocol;
    m->RxStatus = rx_status;
    m->TxFlags = tx_flags;
    m->Timestamp = stamp;
    // a frame's record is all the library's; a message leaves the caller's
    // bytes after it, so 4 KB are not cleared for every 3-byte answer
    if (protocol == CAN)
        memset(m->Data, 0, sizeof m->Data);
    m->DataSize = m->ExtraDataIndex = len + 4;
    put_be32(m->Data, id);
    memcpy(m->Data + 4, payload, len);
}

static int read_msgs(struct channel *ch, PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs, j2534_ulong Timeout)
{
    if (!pMsg || !pNumMsgs)
        return set_error(E_NULL_READ);
    uint32_t want = *pNumMsgs ? *pNumMsgs : 1;
    int64_t deadline = clock_ms() + Timeout;
    uint32_t k = 0;
    // No test of the clock between records: a frame already queued is taken
    // whatever the time, and only a wait for one ends at the deadline.
    for (;;) {
        int r;
        if (ch->protocol_id == ISO15765) {
            r = isotp_read(ch, &pMsg[k], deadline);
            k += r == 0;
        } else {
            // the frames waiting, up to the count still wanted, in one read
            struct can_frame f[RECV_BATCH];
            bool own[RECV_BATCH];
            uint32_t got = 0;
            r = recv_frames_until(ch->sock, ch->wake, f, own, want - k, deadline, &got);
            // one batch is filled within microseconds: one clock read for it
            uint32_t stamp = (uint32_t)now_ms();
            for (uint32_t i = 0; r == 0 && i < got; i++, k++)
                fill_record(&pMsg[k], CAN, own[i] ? TX_MSG_TYPE : 0, masked_id(f[i].can_id),
                            (f[i].can_id & CAN_EFF_FLAG) ? CAN_29BIT_ID : 0, f[i].data,
                            f[i].can_dlc < 8 ? f[i].can_dlc : 8, stamp);
        }
        if (r == ERR_TIMEOUT)
            break;
        if (r) {
            *pNumMsgs = k;
            return r;
        }
        if (k >= want) {
            *pNumMsgs = k;
            return STATUS_NOERROR;
        }
    }
    *pNumMsgs = k;
    if (k > 0)
        return STATUS_NOERROR;
    return set_error(Timeout ? E_TIMEOUT : E_EMPTY);
}

extern "C" J2534_API j2534_status PassThruReadMsgs(j2534_ulong ChannelID, PASSTHRU_MSG *pMsg,
                                                   j2534_ulong *pNumMsgs, j2534_ulong Timeout)
{
    struct channel *ch = find_channel(ChannelID);
    if (!ch)
        return ERR_INVALID_CHANNEL_ID;
    int r = read_msgs(ch, pMsg, pNumMsgs, Timeout);
    channel_leave(ch);
    return r;
}

// ---- Filters ---------------------------------------------------------------

// Loads the pass filters into the socket's kernel filter; none means accept all.
static void apply_filters(const struct channel *ch)
{
    static const struct can_filter accept_all = {0, 0};
    if (ch->filter_count > 0)
        setsockopt(ch->sock, SOL_CAN_RAW, CAN_RAW_FILTER, ch->filters,
                   (socklen_t)(ch->filter_count * sizeof(struct can_filter)));
    else
        setsockopt(ch->sock, SOL_CAN_RAW, CAN_RAW_FILTER, &accept_all, sizeof accept_all);
}

// The lowest ID no filter in force holds, of either kind: a stopped filter's
// ID is free again.
static uint32_t free_filter_id(const struct channel *ch)
{
    for (uint32_t id = 1;; id++) {
        bool held = false;
        for (int32_t i = 0; i < ch->filter_count; i++)
            held = held || ch->filter_ids[i] == id;
        for (int32_t i = 0; i < ch->fc_count; i++)
            held = held || ch->fc[i].id == id;
        if (!held)
            return id;
    }
}

// With the channel's lock held.
static int start_filter(struct channel *ch, j2534_ulong FilterType, const PASSTHRU_MSG *pMaskMsg,
                        const PASSTHRU_MSG *pPatternMsg, const PASSTHRU_MSG *pFlowControlMsg, j2534_ulong *pFilterID)
{
    if (!pMaskMsg || !pPatternMsg || !pFilterID)
        return set_error(E_NULL_FILTER);
    if (pMaskMsg->DataSize < 4 || pPatternMsg->DataSize < 4)
        return set_error(E_FILTER_NO_ID);
    uint32_t pattern = be32(pPatternMsg->Data);
    switch (FilterType) {
    case FLOW_CONTROL_FILTER: {
        if (!pFlowControlMsg || pFlowControlMsg->DataSize < 4)
            return set_error(E_FC_NO_ADDR);
        if (be32(pFlowControlMsg->Data) > CAN_EFF_MASK)
            return set_error(E_ID_LONG);
        // one per unit the application talks to
        if (ch->fc_count >= MAX_FC_FILTERS)
            return set_error(E_FILTER_LIMIT);
        struct fc_filter *f = &ch->fc[ch->fc_count];
        f->id = free_filter_id(ch);
        f->resp_id = pattern;
        f->fc_id = be32(pFlowControlMsg->Data);
        f->tx_flags = pFlowControlMsg->TxFlags;
        ch->fc_count++;
        isotp_filters_changed(ch);
        *pFilterID = f->id;
        return STATUS_NOERROR;
    }
    case PASS_FILTER: {
        if (ch->filter_count >= MAX_FILTERS)
            return set_error(E_FILTER_LIMIT);
        // The pattern alone decides whether the entry matches extended frames.
        canid_t eff = pattern > CAN_SFF_MASK ? CAN_EFF_FLAG : 0;
        struct can_filter *f = &ch->filters[ch->filter_count];
        f->can_id = pattern | eff;
        f->can_mask = be32(pMaskMsg->Data) | eff;
        uint32_t id = free_filter_id(ch);
        ch->filter_ids[ch->filter_count] = id;
        ch->filter_count++;
        apply_filters(ch);
        *pFilterID = id;
        return STATUS_NOERROR;
    }
    default:
        return set_error(E_FILTER_TYPE);
    }
}

extern "C" J2534_API j2534_status PassThruStartMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterType,
                                                         const PASSTHRU_MSG *pMaskMsg,
                                                         const PASSTHRU_MSG *pPatternMsg,
                                                         const PASSTHRU_MSG *pFlowControlMsg,
                                                         j2534_ulong *pFilterID)
{
    struct channel *ch = find_channel(ChannelID);
    if (!ch)
        return ERR_INVALID_CHANNEL_ID;
    channel_lock(ch);
    int r = start_filter(ch, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
    channel_unlock(ch);
    channel_leave(ch);
    return r;
}

// With the channel's lock held.
static int stop_filter(struct channel *ch, j2534_ulong FilterID)
{
    // ID 0 switches flow-control filtering off: every flow-control filter goes.
    if (FilterID == 0) {
        if (ch->fc_count)
            isotp_filters_changed(ch);
        ch->fc_count = 0;
        return STATUS_NOERROR;
    }
    // Exactly the filter named goes; the others keep their IDs and their order.
    for (int32_t i = 0; i < ch->filter_count; i++) {
        if (ch->filter_ids[i] != FilterID)
            continue;
        int32_t after = ch->filter_count - i - 1;
        memmove(&ch->filters[i], &ch->filters[i + 1], (size_t)after * sizeof ch->filters[0]);
        memmove(&ch->filter_ids[i], &ch->filter_ids[i + 1], (size_t)after * sizeof ch->filter_ids[0]);
        ch->filter_count--;
        apply_filters(ch);
        return STATUS_NOERROR;
    }
    for (int32_t i = 0; i < ch->fc_count; i++) {
        if (ch->fc[i].id != FilterID)
            continue;
        memmove(&ch->fc[i], &ch->fc[i + 1], (size_t)(ch->fc_count - i - 1) * sizeof ch->fc[0]);
        ch->fc_count--;
        isotp_filters_changed(ch);
        return STATUS_NOERROR;
    }
    return set_error(E_FILTER_ID);
}

extern "C" J2534_API j2534_status PassThruStopMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterID)
{
    struct channel *ch = find_channel(ChannelID);
    if (!ch)
        return ERR_INVALID_CHANNEL_ID;
    channel_lock(ch);
    int r = stop_filter(ch, FilterID);
    channel_unlock(ch);
    channel_leave(ch);
    return r;
}

// ---- IOCTL -----------------------------------------------------------------

static bool is_bool(uint32_t v)
{
    return v <= 1;
}
static bool is_byte(uint32_t v)
{
    return v <= 0xFF;
}
static bool is_byte_or_unset(uint32_t v)
{
    return v <= 0xFF || v == CONFIG_NOT_SET;
}

enum { ON_CAN = 1, ON_ISO = 2 };

// The parameters GET_CONFIG and SET_CONFIG serve: one row each.
static const struct config_param {
    uint32_t id;
    int protocols;
    bool (*valid)(uint32_t value);
    enum err invalid;  // what an invalid value says
    size_t field;      // offset of the value in struct channel
} config_params[] = {
    {DATA_RATE, ON_CAN | ON_ISO, is_rate, E_RATE_VALUE, offsetof(struct channel, baud_rate)},
    {LOOPBACK, ON_CAN | ON_ISO, is_bool, E_CONFIG_VALUE, offsetof(struct channel, config.loopback)},
    {ISO15765_BS, ON_ISO, is_byte, E_CONFIG_VALUE, offsetof(struct channel, config.rx_bs)},
    {ISO15765_STMIN, ON_ISO, is_byte, E_CONFIG_VALUE, offsetof(struct channel, config.rx_stmin)},
    {BS_TX, ON_ISO, is_byte_or_unset, E_CONFIG_VALUE, offsetof(struct channel, config.bs_tx)},
    {STMIN_TX, ON_ISO, is_byte_or_unset, E_CONFIG_VALUE, offsetof(struct channel, config.stmin_tx)},
    {ISO15765_WFT_MAX, ON_ISO, is_byte, E_CONFIG_VALUE, offsetof(struct channel, config.wft_max)},
};

static const struct config_param *config_param_for(const struct channel *ch, uint32_t id)
{
    int protocol = ch->protocol_id == CAN ? ON_CAN : ON_ISO;
    for (const struct config_param &p : config_params)
        if (p.id == id && (p.protocols & protocol))
            return &p;
    return nullptr;
}

// A CAN channel's loopback is the kernel's: the socket hears its own frames,
// each once it has gone out, marked MSG_CONFIRM. An ISO 15765 channel's
// is the library's (isotp.cpp), after the whole message.
static void apply_loopback(const struct channel *ch)
{
    int on = ch->protocol_id == CAN && ch->config.loopback;
    setsockopt(ch->sock, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on);
}

// One parameter after the other: a list that fails part way leaves the
// parameters before the failing one set.
static int config(struct channel *ch, const SCONFIG_LIST *list, bool set)
{
    if (!list || !list->ConfigPtr)
        return set_error(E_NULL_CONFIG);
    for (uint32_t i = 0; i < list->NumOfParams; i++) {
        SCONFIG *c = &list->ConfigPtr[i];
        const struct config_param *p = config_param_for(ch, c->Parameter);
        if (!p)
            return set_error(E_PARAMETER);
        uint32_t *value = (uint32_t *)((char *)ch + p->field);
        if (!set) {
            c->Value = *value;
        } else if (!p->valid(c->Value)) {
            return set_error(p->invalid);
        } else {
            *value = c->Value;  // DATA_RATE is recorded only; the interface is set up outside
            if (p->id == LOOPBACK)
                apply_loopback(ch);
        }
    }
    return STATUS_NOERROR;
}

// With the channel's lock held.
static int ioctl_channel(struct channel *ch, j2534_ulong IoctlID, void *pInput, void *pOutput)
{
    switch (IoctlID) {
    case GET_CONFIG:
        return config(ch, (const SCONFIG_LIST *)pOutput, false);
    case SET_CONFIG:
        return config(ch, (const SCONFIG_LIST *)pInput, true);
    case CLEAR_TX_BUFFER:
        return STATUS_NOERROR;  // nothing is queued in the library
    case CLEAR_RX_BUFFER: {
        struct can_frame f;
        while (read(ch->sock, &f, sizeof f) > 0) {
        }
        isotp_rx_reset(ch);  // and what was read ahead, with the queue it stands for
        return STATUS_NOERROR;
    }
    case CLEAR_MSG_FILTERS:
        ch->filter_count = 0;
        ch->fc_count = 0;
        isotp_filters_changed(ch);
        apply_filters(ch);
        return STATUS_NOERROR;
    default:
        return set_error(E_IOCTL_ID);
    }
}

extern "C" J2534_API j2534_status PassThruIoctl(j2534_ulong ChannelID, j2534_ulong IoctlID,
                                                void *pInput, void *pOutput)
{
    if (IoctlID == READ_VBATT)
        return set_error(E_VBATT);  // whichever channel is named
    struct channel *ch = find_channel(ChannelID);
    if (!ch)
        return ERR_INVALID_CHANNEL_ID;
    channel_lock(ch);
    int r = ioctl_channel(ch, IoctlID, pInput, pOutput);
    channel_unlock(ch);
    channel_leave(ch);
    return r;
}
