// ISO 15765-2 transport with normal addressing: PCI in data byte 0, the CAN
// identifier alone tells who sent a frame.
//
// What the caller sees:
//   TX payload over 4095 bytes                  -> ERR_INVALID_MSG      "Пакет ISO-TP длиннее 4095 байт."
//   TX no flow control within N_Bs              -> ERR_TIMEOUT          (can_link's text)
//   TX flow control shorter than 3 bytes        -> ERR_NO_FLOW_CONTROL  "Блок не прислал кадр управления потоком."
//   TX more than N_WFTmax WAITs in a row        -> ERR_NO_FLOW_CONTROL  (same text)
//   TX unknown flow status                      -> ERR_NO_FLOW_CONTROL  (same text)
//   TX flow status OVERFLOW                     -> ERR_FAILED           "Блок отказал: сообщение не помещается в его буфер."
//   TX no payload                               -> ERR_INVALID_MSG      "В сообщении ISO 15765 нет данных."
//   RX first frame with nowhere to send FC      -> ERR_NO_FLOW_CONTROL  "Для длинного ответа нет адреса кадра управления потоком."
//   RX deadline before a message is complete    -> ERR_TIMEOUT; the partial message is kept for the next read
//   RX no frame of the message for N_Cr         -> the message is abandoned, nothing reported
//   the channel disconnected during the call    -> ERR_INVALID_CHANNEL_ID "Канал J2534 не открыт."
//   a frame not written / socket not readable   -> ERR_FAILED           (can_link's texts)
// A frame that does not fit the moment is dropped, never reported.
//
// Every frame taken off the socket is sorted at once, by whichever call took
// it: flow control for the message being sent goes to the sender, every
// other frame to reception, which keeps one state machine per unit (one per
// flow-control filter) and queues what it completes for the reader. A first
// frame is answered by the call that sorted it. Only one call at a time
// reads the socket (the poll role); the others wait for what it sorts.

#include <errno.h>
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
static constexpr uint32_t ISOTP_MAX_LEN = 4095;
static constexpr uint32_t SF_DL_MAX = 7;
static constexpr uint32_t FF_DATA = 6;
static constexpr uint32_t CF_DATA = 7;
static constexpr uint32_t CF_BATCH = 32;  // consecutive frames handed to the kernel at once
// How long a paced sender waits for the echo of its frame; then it paces
// from its write.
static constexpr int ECHO_WAIT_MS = 20;
// Frames that arrived after the deadline and were queued when the call looked
// are taken too; a bus that floods the queue with frames reception drops ends
// the call after this many of them. More than the socket queue holds.
static constexpr int LATE_FRAMES_MAX = 4096;

// ---- Reception: one state machine per unit -----------------------------------

static void unit_reset(struct isotp_rx *u)
{
    u->state = RX_IDLE;
    u->len = u->got = 0;
    u->fc_owed = false;
}

void isotp_rx_reset(struct channel *ch)
{
    for (struct isotp_rx &u : ch->rx)
        unit_reset(&u);
    ch->ready.head = ch->ready.n = 0;
    ahead_clear(&ch->ahead);
}

void isotp_filters_changed(struct channel *ch)
{
    // a message begun under the old addressing cannot finish
    for (struct isotp_rx &u : ch->rx)
        if (u.state == RX_RECEIVING)
            unit_reset(&u);
}

// Room for one more event for the reader, or null: reception then waits
// until the reader has taken some.
static struct rx_event *ready_slot(struct channel *ch)
{
    struct rx_ready *q = &ch->ready;
    if (q->n == RX_READY_MAX)
        return nullptr;
    struct rx_event *e = &q->ev[(q->head + q->n) % RX_READY_MAX];
    memset(e, 0, sizeof *e);
    return e;
}

static void ready_push(struct channel *ch)
{
    ch->ready.n++;
}

// The unit receiving a message from `id`, or null.
static struct isotp_rx *receiving_from(struct channel *ch, uint32_t id)
{
    for (struct isotp_rx &u : ch->rx)
        if (u.state == RX_RECEIVING && u.src == id)
            return &u;
    return nullptr;
}

static bool any_receiving(const struct channel *ch)
{
    for (const struct isotp_rx &u : ch->rx)
        if (u.state == RX_RECEIVING)
            return true;
    return false;
}

static struct isotp_rx *idle_unit(struct channel *ch)
{
    for (struct isotp_rx &u : ch->rx)
        if (u.state == RX_IDLE)
            return &u;
    return nullptr;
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

// The frame-kind handlers. True: the frame is dealt with (taken or dropped);
// false: it must wait until the reader has made room.
static bool rx_sf(struct channel *ch, const struct can_frame *f, uint32_t id, uint8_t n)
{
    uint8_t dl = f->data[0] & 0x0F;
    if (dl == 0 || dl > SF_DL_MAX || n < dl + 1)
        return true;  // a malformed frame is ignored (ISO 15765-2), the message in progress kept
    struct rx_event *e = ready_slot(ch);
    if (!e)
        return false;
    if (struct isotp_rx *u = receiving_from(ch, id))
        unit_reset(u);  // the sender gave up its message and starts a new one
    e->kind = RX_EV_SF;
    e->id = id;
    e->len = dl;
    e->rx_status = 0;
    e->stamp = (uint32_t)now_ms();
    memcpy(e->data, f->data + 1, dl);
    ready_push(ch);
    return true;
}

// `filter`: the flow-control filter the frame came through, or none.
static bool rx_ff(struct channel *ch, const struct can_frame *f, uint32_t id, const struct fc_filter *filter)
{
    uint32_t len = (uint32_t)(f->data[0] & 0x0F) << 8 | f->data[1];
    if (f->can_dlc < 8 || len <= SF_DL_MAX)
        return true;
    struct isotp_rx *u = receiving_from(ch, id);  // a restart: the new message wins
    if (!u && !filter && any_receiving(ch))
        return true;  // without flow-control filters, one message at a time
    uint32_t dest;
    if (filter)
        dest = filter->fc_id;
    else
        dest = id >= 0x7E8 && id <= 0x7EF ? id - 8 : 0;
    if (dest == 0) {
        struct rx_event *e = ready_slot(ch);
        if (!e)
            return false;
        if (u)
            unit_reset(u);
        e->kind = RX_EV_FAIL;
        e->err = E_NO_FC_DEST;
        ready_push(ch);
        return true;
    }
    if (!u && !(u = idle_unit(ch)))
        return false;  // every unit holds a message the reader has not taken
    unit_reset(u);
    memcpy(u->buf, f->data + 2, FF_DATA);
    u->len = len;
    u->got = FF_DATA;
    u->sn = 1;
    u->src = id;
    u->state = RX_RECEIVING;
    // CTS with the channel's ISO15765_BS and ISO15765_STMIN, by default BS 0
    // and STmin 0: the whole message at once, the socket queue holds it.
    // Padding and the 29-bit format as the filter's flow-control message
    // asks. The call that sorted the frame sends it, with no lock held.
    u->fc_owed = true;
    u->fc_dest = dest;
    u->fc_flags = filter ? filter->tx_flags : 0;
    u->fc_bs = (uint8_t)ch->config.rx_bs;
    u->fc_stmin = (uint8_t)ch->config.rx_stmin;
    u->block = 0;
    u->last_ms = clock_ms();
    return true;
}

static bool rx_cf(struct channel *ch, const struct can_frame *f, uint32_t id, uint8_t n, int64_t arrival)
{
    struct isotp_rx *u = receiving_from(ch, id);
    if (!u || (f->data[0] & 0x0F) != u->sn || n < 2)
        return true;
    uint32_t take = u->len - u->got < (uint32_t)(n - 1) ? u->len - u->got : (uint32_t)(n - 1);
    struct rx_event *e = nullptr;
    if (u->got + take == u->len && !(e = ready_slot(ch)))
        return false;
    memcpy(u->buf + u->got, f->data + 1, take);
    u->got += take;
    u->sn = (u->sn + 1) & 0x0F;
    u->last_ms = arrival;
    if (!e) {
        if (u->fc_bs && ++u->block == u->fc_bs) {
            u->block = 0;
            u->fc_owed = true;  // the block is over: the unit waits for the next flow control
        }
        return true;
    }
    u->state = RX_DONE;
    u->stamp = (uint32_t)now_ms();
    e->kind = RX_EV_UNIT;
    e->unit = (uint8_t)(u - ch->rx);
    e->id = id;
    e->rx_status = 0;
    ready_push(ch);
    return true;
}

// A sender silent for N_Cr has given its message up (ISO 15765-2), and the
// next unit's first frame must not be dropped for it. Judged by arrival, not
// by when the application reads.
static void expire(struct channel *ch, int64_t arrival)
{
    for (struct isotp_rx &u : ch->rx)
        if (u.state == RX_RECEIVING && arrival - u.last_ms > N_CR_MS)
            unit_reset(&u);
}

// ---- Sorting -----------------------------------------------------------------

// Flow control for the message being sent, from the unit it awaits.
static bool sort_fc(struct channel *ch, const struct can_frame *f, uint32_t id)
{
    struct isotp_tx *tx = &ch->tx;
    if (tx->state != TX_WAIT_FC || tx->have_fc || (tx->match && id != tx->src))
        return false;
    if (f->can_dlc == 0 || (f->data[0] & 0xF0) != N_PCI_FC)
        return false;  // the unit's other frames are reception's
    tx->fc = *f;
    tx->have_fc = true;
    return true;
}

// One frame to where it belongs. False when it must wait for room.
static bool sort_frame(struct channel *ch, const struct can_frame *f, int64_t arrival)
{
    uint32_t id = masked_id(f->can_id);
    if (sort_fc(ch, f, id))
        return true;
    expire(ch, arrival);
    // while flow-control filters are set, only their units are heard
    const struct fc_filter *filter = fc_filter_for(ch, id);
    if ((ch->fc_count && !filter) || f->can_dlc == 0)
        return true;
    uint8_t n = f->can_dlc < 8 ? f->can_dlc : 8;
    switch (f->data[0] & 0xF0) {
    case N_PCI_SF:
        return rx_sf(ch, f, id, n);
    case N_PCI_FF:
        return rx_ff(ch, f, id, filter);
    case N_PCI_CF:
        return rx_cf(ch, f, id, n, arrival);
    default:
        return true;
    }
}

static bool fc_taken(const struct channel *ch)
{
    return ch->tx.state == TX_WAIT_FC && ch->tx.have_fc;
}

static bool fc_owed(const struct channel *ch)
{
    for (const struct isotp_rx &u : ch->rx)
        if (u.fc_owed)
            return true;
    return false;
}

// Sorts what was read ahead, then what the socket has queued, until the
// socket is empty, reception has no room, too many late frames came, or a
// first frame or a block is to be answered: at once, before any later frame
// is looked at, as if each frame were handled as it came.
static int pump(struct channel *ch, int64_t deadline, int *late)
{
    for (;;) {
        const struct can_frame *f;
        int64_t arrival;
        while (ahead_peek(&ch->ahead, &f, &arrival)) {
            // the sender has yet to take the flow control sorted: the unit's next
            // one (a CTS behind a WAIT) waits for it rather than be lost
            if (fc_taken(ch))
                return STATUS_NOERROR;
            if (!sort_frame(ch, f, arrival))
                return STATUS_NOERROR;
            if (arrival > deadline)
                ++*late;
            bool data = f->can_dlc > 0 && ((f->data[0] & 0xF0) == N_PCI_FF || (f->data[0] & 0xF0) == N_PCI_CF);
            ahead_drop(&ch->ahead);
            if (data && fc_owed(ch))
                return STATUS_NOERROR;
        }
        if (*late > LATE_FRAMES_MAX)
            return STATUS_NOERROR;
        int n = ahead_fill(ch->sock, &ch->ahead);
        if (n < 0)
            return ERR_FAILED;
        if (n == 0)
            return STATUS_NOERROR;
    }
}

// Sends the flow control that first frames sorted by this call are owed,
// with the lock released for the write. A flow control that cannot be
// written gives the unit's message up and is the reader's failure.
static int send_owed(struct channel *ch)
{
    for (int i = 0; i < RX_UNITS; i++) {
        struct isotp_rx *u = &ch->rx[i];
        if (!u->fc_owed)
            continue;
        u->fc_owed = false;
        uint32_t dest = u->fc_dest, flags = u->fc_flags, src = u->src;
        uint8_t fc[8] = {N_PCI_FC | ISOTP_FC_CTS, u->fc_bs, u->fc_stmin};
        channel_unlock(ch);
        int r = send_frame(ch->sock, ch->wake, dest, fc, (flags & ISO15765_FRAME_PAD) ? 8 : 3, flags & CAN_29BIT_ID);
        channel_lock(ch);
        bool same = u->state == RX_RECEIVING && u->src == src;
        if (r == ERR_INVALID_CHANNEL_ID)
            return r;
        if (r == STATUS_NOERROR) {
            // N_Cr runs from our flow control: the first frame may have waited
            // in the queue, its consecutive frames cannot come before the answer
            if (same)
                u->last_ms = clock_ms();
        } else if (same) {
            unit_reset(u);
            if (struct rx_event *e = ready_slot(ch)) {
                e->kind = RX_EV_FAIL;
                e->err = E_SEND;
                ready_push(ch);
            }
        }
        i = -1;  // the lock was released: look at every unit again
    }
    return STATUS_NOERROR;
}

static bool rx_has_event(const struct channel *ch)
{
    return ch->ready.n > 0;
}

static bool tx_has_fc(const struct channel *ch)
{
    return ch->tx.have_fc;
}

// With the lock held: takes and sorts frames until `ready` holds, the
// deadline passes or the channel goes. The caller that holds the poll role
// reads the socket and waits in poll with the lock released; the others wait
// until it has sorted something.
static int await(struct channel *ch, bool (*ready)(const struct channel *), int64_t deadline)
{
    int late = 0, r = STATUS_NOERROR;
    bool poller = false;
    for (;;) {
        if (channel_going(ch)) {
            r = set_error(E_CHANNEL);
            break;
        }
        if (ready(ch))
            break;
        if (!poller)
            poller = channel_poll_role(ch);
        if (poller) {
            uint32_t events = ch->ready.n;
            bool fc = ch->tx.have_fc;
            r = pump(ch, deadline, &late);
            bool owed = r == STATUS_NOERROR && fc_owed(ch);
            if (owed)
                r = send_owed(ch);
            if (ch->ready.n != events || ch->tx.have_fc != fc)
                channel_changed(ch);
            if (r || ready(ch))
                break;
            if (owed)
                continue;  // the frames after the first frame
        }
        if (late > LATE_FRAMES_MAX || time_left(deadline) < 0) {
            r = set_error(E_TIMEOUT);
            break;
        }
        if (poller && ch->ahead.n == 0) {
            channel_unlock(ch);
            r = link_wait(ch->sock, ch->wake, deadline);
            channel_lock(ch);
            if (r)
                break;  // poll found nothing until the deadline, or the channel is going
        } else {
            // another call reads the socket, or reception waits for the reader
            channel_wait(ch, deadline);
        }
    }
    if (poller)
        channel_unpoll(ch);
    return r;
}

// The oldest event to the caller's record.
static int deliver(struct channel *ch, PASSTHRU_MSG *out)
{
    struct rx_ready *q = &ch->ready;
    struct rx_event *e = &q->ev[q->head];
    q->head = (q->head + 1) % RX_READY_MAX;
    q->n--;
    channel_changed(ch);  // room for reception
    switch (e->kind) {
    case RX_EV_SF:
        fill_record(out, ISO15765, e->rx_status, e->id, 0, e->data, e->len, e->stamp);
        return STATUS_NOERROR;
    case RX_EV_UNIT: {
        struct isotp_rx *u = &ch->rx[e->unit];
        fill_record(out, ISO15765, e->rx_status, e->id, 0, u->buf, u->len, u->stamp);
        unit_reset(u);
        return STATUS_NOERROR;
    }
    default:
        return set_error((enum err)e->err);
    }
}

int isotp_read(struct channel *ch, PASSTHRU_MSG *out, int64_t deadline)
{
    channel_lock(ch);
    int r = await(ch, rx_has_event, deadline);
    if (r == STATUS_NOERROR)
        r = deliver(ch, out);
    channel_unlock(ch);
    return r;
}

// ---- Sending -----------------------------------------------------------------

static int send_pdu(struct channel *ch, const uint8_t pdu[8], uint8_t len)
{
    struct isotp_tx *tx = &ch->tx;
    return send_frame(ch->sock, ch->wake, tx->id, pdu, (tx->tx_flags & ISO15765_FRAME_PAD) ? 8 : len, tx->tx_flags);
}

// STmin 0xF1..0xF9 are 100..900 us in ISO 15765-2: 1 ms is never shorter
// than asked. A reserved value is taken as the longest valid one, 127 ms, as
// ISO 15765-2 tells a sender.
static long stmin_pause_ns(uint8_t stmin)
{
    if (stmin <= 0x7F)
        return (long)stmin * 1000000;
    if (stmin >= 0xF1 && stmin <= 0xF9)
        return 1000000;
    return 127L * 1000000;
}

static struct timespec timespec_of(int64_t ns)
{
    struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    return t;
}

// The pause before a consecutive frame. A sleeping process wakes late by the
// scheduler's latency: tens of microseconds on a real machine, hundreds under
// emulation, which a 1 ms STmin cannot afford. So the pause sleeps until
// `margin` before the due time and watches the clock for the rest; the
// margin follows the lateness of the wake-ups (the largest lately seen,
// fading), at most half the pause. It ends at the due time, never before,
// also when a signal interrupts the sleep: the unit asked for the pause.
static void pace_from_now(struct pacer *p)
{
    p->due = mono_ns() + p->pause;
}

static void pace_wait(struct pacer *p)
{
    if (mono_ns() >= p->due)
        return;  // the frame's echo came late: no sleep, and no lateness to learn
    struct timespec wake = timespec_of(p->due - p->margin);
    int r;
    while ((r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr)) == EINTR) {
    }
    if (r != 0) {
        while (mono_ns() < p->due) {
        }
        return;
    }
    int64_t now = mono_ns(), late = now - (int64_t)wake.tv_sec * 1000000000 - wake.tv_nsec;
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
static void expect_fc_from(struct channel *ch, uint32_t id)
{
    struct isotp_tx *tx = &ch->tx;
    tx->match = true;
    for (int32_t i = 0; i < ch->fc_count; i++) {
        if (ch->fc[i].fc_id == id) {
            tx->src = ch->fc[i].resp_id;
            return;
        }
    }
    if (id >= 0x7E0 && id <= 0x7E7) {
        tx->src = id + 8;
        return;
    }
    tx->match = false;
}

// With the lock held: the next frame the sender sends ends a block (or is
// the first frame), so flow control is awaited from now on; a unit that
// answers before the write has returned is heard.
static int expect_fc(struct channel *ch)
{
    if (channel_going(ch))
        return set_error(E_CHANNEL);
    ch->tx.state = TX_WAIT_FC;
    ch->tx.have_fc = false;
    return STATUS_NOERROR;
}

// With the lock held: waits N_Bs for CTS, again after each WAIT.
static int wait_flow_control(struct channel *ch)
{
    struct isotp_tx *tx = &ch->tx;
    for (int waits = 0;;) {
        int r = await(ch, tx_has_fc, clock_ms() + N_BS_MS);
        if (r)
            return r;
        struct can_frame fc = tx->fc;
        tx->have_fc = false;
        channel_changed(ch);  // a caller that stopped sorting behind this one goes on
        if (fc.can_dlc < 3)
            return set_error(E_NO_FC);
        switch (fc.data[0] & 0x0F) {
        case ISOTP_FC_CTS: {
            tx->state = TX_SENDING;
            // get communication parameters only from the first FC frame,
            // unless the application set its own (BS_TX, STMIN_TX)
            const struct channel_config *c = &ch->config;
            if (tx->pos == FF_DATA && tx->block == 0) {
                tx->bs = c->bs_tx != CONFIG_NOT_SET ? (uint8_t)c->bs_tx : fc.data[1];
                tx->pace.pause = stmin_pause_ns(c->stmin_tx != CONFIG_NOT_SET ? (uint8_t)c->stmin_tx : fc.data[2]);
            }
            return STATUS_NOERROR;
        }
        case ISOTP_FC_WT:
            if ((uint32_t)++waits > ch->config.wft_max)
                return set_error(E_NO_FC);
            continue;
        case ISOTP_FC_OVFLW:
            return set_error(E_FC_OVERFLOW);
        default:
            return set_error(E_NO_FC);
        }
    }
}

// The consecutive frames up to the end of the block, at most CF_BATCH, into
// `cf`: how many. Without a pause they go to the kernel together; with one,
// each goes alone.
static uint32_t next_frames(struct isotp_tx *tx, struct can_frame *cf, bool *block_done)
{
    bool pause = tx->pace.pause != 0;
    uint8_t pad = (tx->tx_flags & ISO15765_FRAME_PAD) ? 8 : 0;
    uint32_t k = 0;
    do {
        uint32_t n = tx->len - tx->pos < CF_DATA ? tx->len - tx->pos : CF_DATA;
        uint8_t pdu[8] = {0};
        pdu[0] = (uint8_t)(N_PCI_CF | tx->sn);
        memcpy(pdu + 1, tx->payload + tx->pos, n);
        build_frame(&cf[k++], tx->id, pdu, pad ? pad : (uint8_t)(n + 1), tx->tx_flags);
        tx->pos += n;
        tx->block++;
        tx->sn = (tx->sn + 1) & 0x0F;
        // BS 0 wraps to 255 here, which no 8-bit counter exceeds: one block.
        *block_done = (uint8_t)(tx->bs - 1) < tx->block;
    } while (!pause && k < CF_BATCH && tx->pos < tx->len && !*block_done);
    return k;
}

// The consecutive frames after the first flow control, block by block, each
// paced frame `pause` after the previous one went: after its echo when
// `echo` hears it, else after its write returned. Lock held on entry and
// exit, released for every write and pause.
static int send_consecutive(struct channel *ch)
{
    struct isotp_tx *tx = &ch->tx;
    bool pause = tx->pace.pause != 0;
    for (;;) {
        struct can_frame cf[CF_BATCH];
        bool block_done;
        uint32_t k = next_frames(tx, cf, &block_done);
        bool more = tx->pos < tx->len;
        int r = block_done && more ? expect_fc(ch) : channel_going(ch) ? set_error(E_CHANNEL) : 0;
        if (r)
            return r;
        channel_unlock(ch);
        if (pause)
            pace_wait(&tx->pace);
        r = send_frames(ch->sock, ch->wake, cf, k);
        // Measured from when this frame went, not from the next wait: a late
        // wake-up delays one frame and does not add up over the block.
        if (!r && pause) {
            int64_t went;
            if (tx->echo >= 0 && echo_time(tx->echo, &cf[0], ECHO_WAIT_MS, &went))
                tx->pace.due = went + tx->pace.pause;
            else
                pace_from_now(&tx->pace);
        }
        channel_lock(ch);
        if (r || !more)
            return r;  // no flow control after the last frame
        // a single frame going out beside this message takes the next room in the queue
        while (ch->beside && !channel_going(ch))
            channel_wait(ch, clock_ms() + N_BS_MS);
        if (block_done) {
            if ((r = wait_flow_control(ch)))
                return r;
            tx->block = 0;
            if (pause)
                pace_from_now(&tx->pace);
        }
    }
}

// With the lock held: a first frame, its flow control, the rest.
static int send_segmented(struct channel *ch)
{
    struct isotp_tx *tx = &ch->tx;
    uint8_t pdu[8] = {0};
    pdu[0] = (uint8_t)(N_PCI_FF | tx->len >> 8);
    pdu[1] = (uint8_t)tx->len;
    memcpy(pdu + 2, tx->payload, FF_DATA);
    expect_fc_from(ch, tx->id);
    int r = expect_fc(ch);
    if (r)
        return r;
    channel_unlock(ch);
    r = send_pdu(ch, pdu, 8);
    channel_lock(ch);
    if (r || (r = wait_flow_control(ch)))
        return r;
    if (tx->pace.pause) {
        struct can_frame first;
        build_frame(&first, tx->id, pdu, 1, tx->tx_flags);  // the identifier its frames carry
        tx->echo = echo_open(ch->sock, first.can_id);
        pace_from_now(&tx->pace);  // the first frame after flow control waits too
    }
    r = send_consecutive(ch);
    echo_close(tx->echo);
    return r;
}

// With LOOPBACK on and the lock held: a message that has just gone out whole
// is read back after the messages received before it, with TX_MSG_TYPE. It
// needs room as a received message does; without room (the reader left 64
// records unread, or every unit holds one) it is not kept.
static void loop_back(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len)
{
    if (channel_poll_role(ch)) {  // what came before the message went is the reader's first
        int late = 0;
        while (pump(ch, clock_ms(), &late) == STATUS_NOERROR && fc_owed(ch) && send_owed(ch) == STATUS_NOERROR) {
        }
        channel_unpoll(ch);
    }
    struct rx_event *e = ready_slot(ch);
    if (!e)
        return;
    e->id = id;
    e->rx_status = TX_MSG_TYPE;
    e->stamp = (uint32_t)now_ms();
    if (len <= SF_DL_MAX) {
        e->kind = RX_EV_SF;
        e->len = (uint8_t)len;
        memcpy(e->data, payload, len);
    } else {
        struct isotp_rx *u = idle_unit(ch);
        if (!u)
            return;
        unit_reset(u);
        memcpy(u->buf, payload, len);
        u->len = u->got = len;
        u->src = id;
        u->stamp = e->stamp;
        u->state = RX_DONE;
        e->kind = RX_EV_UNIT;
        e->unit = (uint8_t)(u - ch->rx);
    }
    ready_push(ch);
}

// With the lock held, released for the write: a message of one frame.
static int send_single(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len, uint32_t tx_flags)
{
    uint8_t pdu[8] = {0};
    pdu[0] = (uint8_t)(N_PCI_SF | len);
    memcpy(pdu + 1, payload, len);
    channel_unlock(ch);
    int r = send_frame(ch->sock, ch->wake, id, pdu, (tx_flags & ISO15765_FRAME_PAD) ? 8 : (uint8_t)(len + 1), tx_flags);
    channel_lock(ch);
    if (r == STATUS_NOERROR && ch->config.loopback)
        loop_back(ch, id, payload, len);
    return r;
}

// A single frame may go out while another message is being sent, so that a
// periodic tester present keeps its time beside a long download: it is one
// frame, and two messages to one unit still never mix.
static bool goes_beside(const struct channel *ch, uint32_t id, uint32_t len)
{
    return len <= SF_DL_MAX && ch->tx.state != TX_IDLE && ch->tx.id != id;
}

int isotp_send(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len, uint32_t tx_flags)
{
    if (len == 0)
        return set_error(E_ISOTP_EMPTY);  // ISO 15765-2 has no message without data
    if (len > ISOTP_MAX_LEN)
        return set_error(E_ISOTP_LONG);
    channel_lock(ch);
    // Sends take turns: frames of two messages to one unit must not mix.
    for (;;) {
        if (channel_going(ch)) {
            channel_unlock(ch);
            return set_error(E_CHANNEL);
        }
        if (goes_beside(ch, id, len)) {
            ch->beside++;
            int r = send_single(ch, id, payload, len, tx_flags);
            ch->beside--;
            channel_changed(ch);  // a turn waiting for the frame to be out
            channel_unlock(ch);
            return r;
        }
        if (ch->tx.state == TX_IDLE && ch->beside == 0)
            break;
        channel_wait(ch, clock_ms() + N_BS_MS);
    }
    struct isotp_tx *tx = &ch->tx;
    memset(tx, 0, sizeof *tx);
    tx->state = TX_SENDING;
    tx->id = id;
    tx->tx_flags = tx_flags;
    tx->payload = payload;
    tx->len = len;
    tx->pos = FF_DATA;
    tx->sn = 1;
    tx->echo = -1;
    int r = len <= SF_DL_MAX ? send_single(ch, id, payload, len, tx_flags) : send_segmented(ch);
    if (r == STATUS_NOERROR && len > SF_DL_MAX && ch->config.loopback)
        loop_back(ch, id, payload, len);
    memset(tx, 0, sizeof *tx);  // TX_IDLE, and no pointer to the caller's payload kept
    channel_changed(ch);        // the next send may start
    channel_unlock(ch);
    return r;
}
