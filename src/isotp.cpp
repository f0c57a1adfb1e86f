// ISO 15765-2 transport with normal addressing: PCI in data byte 0, the CAN
// identifier alone tells who sent a frame.
//
// What the caller sees:
//   TX payload over 4095 bytes                  -> ERR_INVALID_MSG      "Пакет ISO-TP длиннее 4095 байт."
//   TX no flow control within N_Bs              -> ERR_TIMEOUT          (can_link's text)
//   TX the unit's answer is not flow control    -> ERR_NO_FLOW_CONTROL  "Блок не прислал кадр управления потоком."
//   TX more than N_WFTmax WAITs in a row        -> ERR_NO_FLOW_CONTROL  (same text)
//   TX unknown flow status                      -> ERR_NO_FLOW_CONTROL  (same text)
//   TX flow status OVERFLOW                     -> ERR_FAILED           "Блок отказал: сообщение не помещается в его буфер."
//   RX first frame with nowhere to send FC      -> ERR_NO_FLOW_CONTROL  "Для длинного ответа нет адреса кадра управления потоком."
//   RX deadline before a message is complete    -> ERR_TIMEOUT; the partial message is kept for the next read
//   RX no frame of the message for N_Cr         -> the message is abandoned, nothing reported
//   a frame not written / socket not readable   -> ERR_FAILED           (can_link's texts)
// A frame that does not fit the moment is dropped, never reported.

#include <string.h>
#include <time.h>

#include "internal.h"

enum {
    N_PCI_SF = 0x00,
    N_PCI_FF = 0x10,
    N_PCI_CF = 0x20,
    N_PCI_FC = 0x30,
};
enum { ISOTP_FC_CTS = 0, ISOTP_FC_WT = 1, ISOTP_FC_OVFLW = 2 };
static constexpr uint32_t N_BS_MS = 1000;  // wait for the receiver's flow control
static constexpr int64_t N_CR_MS = 1000;    // longest silence inside a message being received
static constexpr int N_WFTMAX = 10;         // WAITs in a row before the sender gives up
static constexpr uint32_t ISOTP_MAX_LEN = 4095;
static constexpr uint32_t SF_DL_MAX = 7;
static constexpr uint32_t FF_DATA = 6;
static constexpr uint32_t CF_DATA = 7;
static constexpr uint32_t CF_BATCH = 32;  // consecutive frames handed to the kernel at once
// How long a paced sender waits for the echo of its frame; then it paces
// from its write.
static constexpr int ECHO_WAIT_MS = 20;
enum { RX_MORE = -1 };   // the frame was taken or dropped; keep receiving

// ---- Sending ---------------------------------------------------------------

// The next frame of the channel's socket, for reception and for the wait for
// flow control alike, so that both see the frames in the order they came:
// one taken before, or from the socket. While a message is coming, as many
// frames as it still needs are read at once; what one read brings beyond the
// message waits for the next look.
static int next_frame(struct channel *ch, struct can_frame *f, int64_t *arrival, int64_t deadline)
{
    struct rx_frames *t = &ch->taken;
    if (t->next == t->n) {
        uint32_t want = 1;
        if (ch->rx.state == RX_RECEIVING)
            want = (ch->rx.len - ch->rx.got + CF_DATA - 1) / CF_DATA;
        t->n = t->next = 0;
        int r = recv_frames_until(ch->sock, t->f, want, deadline, t->arrival, &t->n);
        if (r)
            return r;
    }
    *f = t->f[t->next];
    *arrival = t->arrival[t->next];
    t->next++;
    return STATUS_NOERROR;
}


static int send_pdu(int sock, uint32_t id, const uint8_t pdu[8], uint8_t len, uint32_t tx_flags)
{
    return send_frame(sock, id, pdu, (tx_flags & ISO15765_FRAME_PAD) ? 8 : len, tx_flags);
}

// STmin 0xF1..0xF9 are 100..900 us in ISO 15765-2; 1 ms, as for the reserved
// values, is never shorter than asked.
static long stmin_pause_ns(uint8_t stmin)
{
    if (stmin == 0)
        return 0;
    return stmin <= 0x7F ? (long)stmin * 1000000 : 1000000;
}

static int64_t ns_of(const struct timespec *t)
{
    return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec;
}

static struct timespec timespec_of(int64_t ns)
{
    struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    return t;
}

static int64_t mono_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ns_of(&t);
}

// The pause before a consecutive frame. A sleeping process wakes late by the
// scheduler's latency: tens of microseconds on a real machine, hundreds under
// emulation, which a 1 ms STmin cannot afford. So the pause sleeps until
// `margin` before the due time and watches the clock for the rest; the
// margin follows the lateness of the wake-ups (the largest lately seen,
// fading), at most half the pause. It ends at the due time, never before. A
// signal cuts the pause short; it is not resumed.
struct pacer {
    long pause;      // ns, 0: none
    int64_t due;     // CLOCK_MONOTONIC ns when the next frame may go
    int64_t margin;  // ns woken early
};

static void pace_from_now(struct pacer *p)
{
    p->due = mono_ns() + p->pause;
}

static void pace_wait(struct pacer *p)
{
    if (mono_ns() >= p->due)
        return;  // the frame's echo came late: no sleep, and no lateness to learn
    struct timespec wake = timespec_of(p->due - p->margin);
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0)
        return;
    int64_t now = mono_ns(), late = now - ns_of(&wake);
    p->margin -= p->margin / 8;
    if (late > p->margin)
        p->margin = late;
    if (p->margin > p->pause / 2)
        p->margin = p->pause / 2;
    while (now < p->due)
        now = mono_ns();
}

// Who may send flow control for a message to `id`: the unit of the
// flow-control filter that answers to `id`, the OBD response identifier of a
// physical request, or (unknown) anyone.
static bool fc_sender(const struct channel *ch, uint32_t id, uint32_t *src)
{
    for (int32_t i = 0; i < ch->fc_count; i++) {
        if (ch->fc[i].fc_id == id) {
            *src = ch->fc[i].resp_id;
            return true;
        }
    }
    if (id >= 0x7E0 && id <= 0x7E7) {
        *src = id + 8;
        return true;
    }
    return false;
}

// Waits N_Bs for CTS from the expected sender, again after each WAIT.
static int wait_flow_control(struct channel *ch, bool match, uint32_t src, struct can_frame *fc)
{
    for (int waits = 0;;) {
        int64_t deadline = clock_ms() + N_BS_MS;
        do {
            if (time_left(deadline) < 0)
                return set_error(E_TIMEOUT);
            int64_t arrival;
            int r = next_frame(ch, fc, &arrival, deadline);
            if (r)
                return r;
        } while (match && masked_id(fc->can_id) != src);  // other traffic on the bus

        if (fc->can_dlc < 3 || (fc->data[0] & 0xF0) != N_PCI_FC)
            return set_error(E_NO_FC);
        switch (fc->data[0] & 0x0F) {
        case ISOTP_FC_CTS:
            return STATUS_NOERROR;
        case ISOTP_FC_WT:
            if (++waits > N_WFTMAX)
                return set_error(E_NO_FC);
            continue;
        case ISOTP_FC_OVFLW:
            return set_error(E_FC_OVERFLOW);
        default:
            return set_error(E_NO_FC);
        }
    }
}

// The consecutive frames after the first flow control, block by block.
// Without a pause the frames up to the end of a block go to the kernel
// together, in order; with one, each goes alone, `pace->pause` after the
// previous one went: after its echo when `echo` hears it, else after its
// write returned.
static int send_consecutive(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len,
                            uint32_t tx_flags, uint8_t bs, struct pacer *pace, int echo, bool match, uint32_t src)
{
    bool pause = pace->pause != 0;
    uint32_t pos = FF_DATA;
    uint8_t sn = 1, block = 0;
    uint8_t pad = (tx_flags & ISO15765_FRAME_PAD) ? 8 : 0;
    uint8_t pdu[8];
    struct can_frame fc;
    for (;;) {
        struct can_frame cf[CF_BATCH];
        uint32_t k = 0;
        bool block_done;
        do {
            uint32_t n = len - pos < CF_DATA ? len - pos : CF_DATA;
            memset(pdu, 0, sizeof pdu);
            pdu[0] = (uint8_t)(N_PCI_CF | sn);
            memcpy(pdu + 1, payload + pos, n);
            build_frame(&cf[k++], id, pdu, pad ? pad : (uint8_t)(n + 1), tx_flags);
            pos += n;
            block++;
            sn = (sn + 1) & 0x0F;
            // BS 0 wraps to 255 here, which no 8-bit counter exceeds: one block.
            block_done = (uint8_t)(bs - 1) < block;
        } while (!pause && k < CF_BATCH && pos < len && !block_done);

        if (pause)
            pace_wait(pace);
        int r = send_frames(ch->sock, cf, k);
        if (r)
            return r;
        // Measured from when this frame went, not from the next wait: a late
        // wake-up delays one frame and does not add up over the block.
        if (pause) {
            int64_t went;
            if (echo >= 0 && echo_time(echo, &cf[0], ECHO_WAIT_MS, &went))
                pace->due = went + pace->pause;
            else
                pace_from_now(pace);
        }
        if (pos >= len)
            return STATUS_NOERROR;  // no flow control after the last frame
        if (block_done) {
            if ((r = wait_flow_control(ch, match, src, &fc)))
                return r;
            block = 0;
            if (pause)
                pace_from_now(pace);
        }
    }
}

int isotp_send(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len, uint32_t tx_flags)
{
    uint8_t pdu[8] = {0};
    if (len <= SF_DL_MAX) {
        pdu[0] = (uint8_t)(N_PCI_SF | len);
        memcpy(pdu + 1, payload, len);
        return send_pdu(ch->sock, id, pdu, (uint8_t)(len + 1), tx_flags);
    }
    if (len > ISOTP_MAX_LEN)
        return set_error(E_ISOTP_LONG);

    pdu[0] = (uint8_t)(N_PCI_FF | len >> 8);
    pdu[1] = (uint8_t)len;
    memcpy(pdu + 2, payload, FF_DATA);
    int r = send_pdu(ch->sock, id, pdu, 8, tx_flags);
    if (r)
        return r;

    uint32_t src = 0;
    bool match = fc_sender(ch, id, &src);
    struct can_frame fc;
    if ((r = wait_flow_control(ch, match, src, &fc)))
        return r;
    // get communication parameters only from the first FC frame
    uint8_t bs = fc.data[1];
    struct pacer pace = {stmin_pause_ns(fc.data[2]), 0, 0};
    int echo = -1;
    if (pace.pause) {
        struct can_frame first;
        build_frame(&first, id, pdu, 1, tx_flags);  // the identifier its frames carry
        echo = echo_open(ch->sock, first.can_id);
        pace_from_now(&pace);  // the first frame after flow control waits too
    }
    r = send_consecutive(ch, id, payload, len, tx_flags, bs, &pace, echo, match, src);
    echo_close(echo);
    return r;
}

// ---- Receiving -------------------------------------------------------------

void isotp_rx_reset(struct channel *ch)
{
    ch->rx.state = RX_IDLE;
    ch->rx.len = ch->rx.got = 0;
}

// Frames that arrived after the deadline and were queued when the call looked
// are taken too; a bus that floods the queue with frames reception drops ends
// the call after this many of them. More than the socket queue holds.
enum { LATE_FRAMES_MAX = 4096 };

static int rx_sf(struct channel *ch, const struct can_frame *f, uint32_t id, uint8_t n, PASSTHRU_MSG *out)
{
    struct isotp_rx *rx = &ch->rx;
    uint8_t dl = f->data[0] & 0x0F;
    if (dl > SF_DL_MAX || n < dl + 1)
        return RX_MORE;  // a malformed frame is ignored, the message in progress kept
    if (rx->state == RX_RECEIVING && id == rx->src)
        isotp_rx_reset(ch);  // the sender gave up its message and starts a new one
    fill_record(out, ISO15765, id, 0, f->data + 1, dl, (uint32_t)now_ms());
    return STATUS_NOERROR;
}

// `filter`: the flow-control filter the frame came through, or none.
static int rx_ff(struct channel *ch, const struct can_frame *f, uint32_t id, const struct fc_filter *filter)
{
    struct isotp_rx *rx = &ch->rx;
    if (rx->state == RX_RECEIVING && id != rx->src)
        return RX_MORE;  // one message at a time
    uint32_t len = (uint32_t)(f->data[0] & 0x0F) << 8 | f->data[1];
    if (f->can_dlc < 8 || len <= SF_DL_MAX)
        return RX_MORE;
    isotp_rx_reset(ch);  // a restart by the same sender: its new message wins

    uint32_t dest;
    if (filter)
        dest = filter->fc_id;
    else
        dest = id >= 0x7E8 && id <= 0x7EF ? id - 8 : 0;
    if (dest == 0)
        return set_error(E_NO_FC_DEST);

    // CTS, BS 0, STmin 0: the whole message at once, the socket queue holds it.
    // Padding and the 29-bit format as the filter's flow-control message asks.
    uint8_t fc[8] = {N_PCI_FC | ISOTP_FC_CTS, 0, 0};
    uint32_t flags = filter ? filter->tx_flags : 0;
    int r = send_frame(ch->sock, dest, fc, (flags & ISO15765_FRAME_PAD) ? 8 : 3, flags & CAN_29BIT_ID);
    if (r)
        return r;
    memcpy(rx->buf, f->data + 2, FF_DATA);
    rx->len = len;
    rx->got = FF_DATA;
    rx->sn = 1;
    rx->src = id;
    rx->state = RX_RECEIVING;
    // N_Cr runs from our flow control: the first frame may have waited in the
    // queue, its consecutive frames cannot come before the answer to it.
    rx->last_ms = clock_ms();
    return RX_MORE;
}

static int rx_cf(struct channel *ch, const struct can_frame *f, uint32_t id, uint8_t n, int64_t arrival,
                 PASSTHRU_MSG *out)
{
    struct isotp_rx *rx = &ch->rx;
    if (rx->state != RX_RECEIVING || id != rx->src || (f->data[0] & 0x0F) != rx->sn || n < 2)
        return RX_MORE;
    uint32_t take = rx->len - rx->got < (uint32_t)(n - 1) ? rx->len - rx->got : (uint32_t)(n - 1);
    memcpy(rx->buf + rx->got, f->data + 1, take);
    rx->got += take;
    rx->sn = (rx->sn + 1) & 0x0F;
    rx->last_ms = arrival;
    if (rx->got < rx->len)
        return RX_MORE;
    rx->state = RX_IDLE;
    fill_record(out, ISO15765, id, 0, rx->buf, rx->len, (uint32_t)now_ms());
    return STATUS_NOERROR;
}

// The flow-control filter whose unit sent `id`; null when none is set or
// none matches.
static const struct fc_filter *fc_filter_for(const struct channel *ch, uint32_t id)
{
    for (int32_t i = 0; i < ch->fc_count; i++)
        if (ch->fc[i].resp_id == id)
            return &ch->fc[i];
    return nullptr;
}

int isotp_read(struct channel *ch, PASSTHRU_MSG *out, int64_t deadline)
{
    for (int late = 0;;) {
        struct can_frame f;
        int64_t arrival;
        int r = next_frame(ch, &f, &arrival, deadline);
        if (r)
            return r;  // a message in progress waits for the next read
        if (arrival > deadline && ++late > LATE_FRAMES_MAX)
            return set_error(E_TIMEOUT);
        // Judged by arrival, not by when the application reads: a sender
        // silent for N_Cr has given its message up (ISO 15765-2), and the
        // next unit's first frame must not be dropped for it.
        if (ch->rx.state == RX_RECEIVING && arrival - ch->rx.last_ms > N_CR_MS)
            isotp_rx_reset(ch);
        uint32_t id = masked_id(f.can_id);
        // while flow-control filters are set, only their units are heard
        const struct fc_filter *filter = fc_filter_for(ch, id);
        if ((ch->fc_count && !filter) || f.can_dlc == 0)
            continue;
        uint8_t n = f.can_dlc < 8 ? f.can_dlc : 8;
        switch (f.data[0] & 0xF0) {
        case N_PCI_SF:
            r = rx_sf(ch, &f, id, n, out);
            break;
        case N_PCI_FF:
            r = rx_ff(ch, &f, id, filter);
            break;
        case N_PCI_CF:
            r = rx_cf(ch, &f, id, n, arrival, out);
            break;
        default:
            continue;
        }
        if (r != RX_MORE)
            return r;
    }
}
