// What the modules of the library share: the state and its locks, the
// failure catalogue, the clock, and the frame-level and ISO 15765 operations.
#ifndef TALVO_INTERNAL_H
#define TALVO_INTERNAL_H

#include <linux/can.h>
#include <pthread.h>
#include <stdint.h>

#include "j2534.h"

enum { MAX_CHANNELS = 4, MAX_FILTERS = 16, MAX_FC_FILTERS = 16, ERROR_TEXT_SIZE = 256 };
enum { RECV_BATCH = 64 };  // frames taken from a socket in one read

// ---- can_link: frames read ahead ---------------------------------------------

// Frames taken from a channel's socket and not yet sorted, in the order they
// came: they stand for the head of the socket's queue.
struct rx_ahead {
    uint32_t head, n;
    struct can_frame f[RECV_BATCH];
    int64_t arrival[RECV_BATCH];  // the kernel's receive time, clock_ms() scale
};

// ---- isotp: one record per direction, as the kernel's struct tpcon ------------

// One unit's ISO 15765-2 reception. It outlives a read call, so a long answer
// polled with short timeouts is completed, not lost; a complete message waits
// in it until it is read.
enum rx_state {
    RX_IDLE,       // no message
    RX_RECEIVING,  // consecutive frames awaited from `src`
    RX_DONE,       // a complete message waits for a reader
};
struct isotp_rx {
    enum rx_state state;
    uint32_t src;      // masked identifier of the first frame's sender
    int64_t last_ms;   // clock_ms() of the message's last frame (N_Cr runs from it)
    uint32_t len;      // announced by the first frame, 8..4095
    uint32_t got;      // payload bytes collected
    uint8_t sn;        // sequence number the next consecutive frame carries
    bool fc_owed;      // the first frame's flow control is still to be sent
    uint32_t fc_dest;  // where, and how (ISO15765_FRAME_PAD, CAN_29BIT_ID)
    uint32_t fc_flags;
    uint8_t fc_bs;     // what it grants: block size and STmin, as set at the first frame
    uint8_t fc_stmin;
    uint8_t block;     // consecutive frames since our last flow control
    uint32_t stamp;    // now_ms() when the message was complete
    uint8_t buf[4095];
};
// One unit per flow-control filter, and one more for reception without them.
enum { RX_UNITS = MAX_FC_FILTERS + 1 };

// What reception has for the reader, in the order it happened: a single
// frame (kept here, it is short), a unit's complete message, or a failure of
// reception (a first frame nobody can answer, a flow control not written).
enum { RX_READY_MAX = 64 };
struct rx_event {
    uint8_t kind;  // RX_EV_SF, RX_EV_UNIT, RX_EV_FAIL
    uint8_t unit;  // RX_EV_UNIT: index into isotp.rx
    uint8_t len;   // RX_EV_SF: payload bytes
    uint8_t err;   // RX_EV_FAIL: enum err
    uint8_t rx_status;  // TX_MSG_TYPE for the channel's own message (LOOPBACK)
    uint32_t id;
    uint32_t stamp;
    uint8_t data[7];
};
enum { RX_EV_SF, RX_EV_UNIT, RX_EV_FAIL };
struct rx_ready {
    uint32_t head, n;
    struct rx_event ev[RX_READY_MAX];
};

// The pause before a consecutive frame (STmin): the next frame may go at
// `due`; the sleep ends `margin` early and watches the clock for the rest.
struct pacer {
    long pause;      // ns, 0: none
    int64_t due;     // CLOCK_MONOTONIC ns
    int64_t margin;  // ns woken early
};

// The message being sent on a channel. Sends take turns: one at a time, but
// for a single frame to another identifier, which goes out beside it. The
// first five fields and `id` are shared with other calls (under the
// channel's lock); the rest belong to the sending call alone.
enum tx_state {
    TX_IDLE,     // no send; another may start
    TX_SENDING,  // frames going out, none awaited
    TX_WAIT_FC,  // flow control awaited from `src` (anyone unless `match`)
};
struct isotp_tx {
    enum tx_state state;
    bool match;
    uint32_t src;
    bool have_fc;  // a flow-control frame came for the message: `fc`
    struct can_frame fc;

    uint32_t id, tx_flags;
    const uint8_t *payload;  // the caller's, for the length of the call
    uint32_t len, pos;       // pos: the next payload byte to send
    uint8_t sn, bs, block;   // block: consecutive frames since the last flow control
    struct pacer pace;
    int echo;  // hears our own frames for pacing, or -1
};

// ---- The state ---------------------------------------------------------------

// One flow-control filter: ISO 15765 reception takes frames from resp_id and
// answers a first frame to fc_id; a message sent to fc_id takes its flow
// control from resp_id.
struct fc_filter {
    uint32_t id;        // the filter ID handed to the caller
    uint32_t resp_id;
    uint32_t fc_id;
    uint32_t tx_flags;  // of the flow-control message: ISO15765_FRAME_PAD, CAN_29BIT_ID
};

// One connected channel. `filters` is handed to the kernel as is, so it keeps
// the layout of struct can_filter; filter_ids[i] is the ID of filters[i].
// Filter IDs are unique across both kinds of filter. Everything after `sock`
// and `protocol_id` is read and changed under the channel's lock.
// What SET_CONFIG sets on a channel besides the bit rate.
struct channel_config {
    uint32_t loopback;  // 1: the channel's own messages are read back too
    uint32_t rx_bs;     // block size and STmin in our flow control
    uint32_t rx_stmin;
    uint32_t bs_tx;     // in place of the unit's when sending; NOT_SET: the unit's
    uint32_t stmin_tx;
    uint32_t wft_max;   // WAIT frames a message accepts
};
enum { CONFIG_NOT_SET = 0xFFFF };
enum { N_WFTMAX = 10 };  // WAIT frames a message accepts unless ISO15765_WFT_MAX says

struct channel {
    int32_t in_use;
    int32_t sock;
    int32_t wake;  // eventfd: readable once the channel is going, ends every wait on it
    uint32_t protocol_id;
    uint32_t baud_rate;
    struct channel_config config;
    struct can_filter filters[MAX_FILTERS];
    uint32_t filter_ids[MAX_FILTERS];
    int32_t filter_count;
    struct fc_filter fc[MAX_FC_FILTERS];
    int32_t fc_count;
    struct rx_ahead ahead;
    struct isotp_rx rx[RX_UNITS];
    struct rx_ready ready;
    struct isotp_tx tx;
    uint32_t beside;  // single frames going out beside tx: no turn starts until they are out
};

extern int32_t g_open;
extern char g_ifname[16];
extern struct channel g_ch[MAX_CHANNELS];
// The last failure's text of the calling thread.
extern __thread char g_error[ERROR_TEXT_SIZE];

// Threads. The device lock guards g_open, g_ifname and which channel slots
// are taken; each channel's lock guards its record. The device lock may be
// taken before a channel's, never after. No lock is held across a wait.
extern pthread_mutex_t g_device_lock;

// Every failure the library reports: its name, the status code it returns
// and the text PassThruGetLastError gives, side by side.
#define TALVO_FAILURES(X) \
    X(E_SEND, ERR_FAILED, "Кадр CAN не ушёл в интерфейс.") \
    X(E_RECV, ERR_FAILED, "Интерфейс CAN закрыл чтение.") \
    X(E_TIMEOUT, ERR_TIMEOUT, "Блок не ответил за отведённое время.") \
    X(E_NO_FC_DEST, ERR_NO_FLOW_CONTROL, "Для длинного ответа нет адреса кадра управления потоком.") \
    X(E_NO_CAN_IF, ERR_DEVICE_NOT_CONNECTED, "Ядро Linux не показывает интерфейс CAN.") \
    X(E_NO_IF, ERR_DEVICE_NOT_CONNECTED, "Интерфейс CAN в ядре не найден.") \
    X(E_IN_USE, ERR_DEVICE_IN_USE, "Устройство J2534 уже открыто.") \
    X(E_NULL_DEVICE, ERR_NULL_PARAMETER, "Пустой указатель устройства.") \
    X(E_NOT_OPEN, ERR_INVALID_DEVICE_ID, "Устройство J2534 не открыто.") \
    X(E_NULL_VERSION, ERR_NULL_PARAMETER, "Пустой буфер версии.") \
    X(E_NULL_CHANNEL, ERR_NULL_PARAMETER, "Пустой указатель канала.") \
    X(E_PROTOCOL, ERR_INVALID_PROTOCOL_ID, "Эта библиотека открывает CAN и ISO 15765.") \
    X(E_BAUDRATE, ERR_INVALID_BAUDRATE, "Скорость CAN берётся из набора 125000, 250000, 500000, 1000000.") \
    X(E_NO_SLOT, ERR_EXCEEDED_LIMIT, "Свободный канал J2534 закончился.") \
    X(E_SOCKET, ERR_DEVICE_NOT_CONNECTED, "Сокет CAN не открылся.") \
    X(E_BIND, ERR_DEVICE_NOT_CONNECTED, "Сокет CAN не привязался к интерфейсу.") \
    X(E_CHANNEL, ERR_INVALID_CHANNEL_ID, "Канал J2534 не открыт.") \
    X(E_ISOTP_LONG, ERR_INVALID_MSG, "Пакет ISO-TP длиннее 4095 байт.") \
    X(E_NO_FC, ERR_NO_FLOW_CONTROL, "Блок не прислал кадр управления потоком.") \
    X(E_NULL_WRITE, ERR_NULL_PARAMETER, "Пустой буфер записи.") \
    X(E_MSG_PROTOCOL, ERR_INVALID_PROTOCOL_ID, "Протокол сообщения не совпал с каналом.") \
    X(E_MSG_NO_ID, ERR_INVALID_MSG, "В сообщении J2534 нет идентификатора CAN.") \
    X(E_CAN_LONG, ERR_INVALID_MSG, "Кадр CAN длиннее 8 байт.") \
    X(E_NULL_READ, ERR_NULL_PARAMETER, "Пустой буфер чтения.") \
    X(E_EMPTY, ERR_BUFFER_EMPTY, "Буфер CAN пуст.") \
    X(E_NULL_FILTER, ERR_NULL_PARAMETER, "Пустой фильтр J2534.") \
    X(E_FILTER_NO_ID, ERR_INVALID_MSG, "В фильтре нет идентификатора CAN.") \
    X(E_FC_NO_ADDR, ERR_NULL_PARAMETER, "В фильтре потока нет адреса ответа.") \
    X(E_FILTER_LIMIT, ERR_EXCEEDED_LIMIT, "Фильтров CAN больше, чем принимает библиотека.") \
    X(E_FILTER_TYPE, ERR_NOT_SUPPORTED, "Фильтр этого вида библиотека не ставит.") \
    X(E_FILTER_ID, ERR_INVALID_FILTER_ID, "Такого фильтра нет.") \
    X(E_NULL_CONFIG, ERR_NULL_PARAMETER, "Пустой список параметров.") \
    X(E_PARAMETER, ERR_NOT_SUPPORTED, "Этот параметр J2534 интерфейс CAN не принимает.") \
    X(E_RATE_VALUE, ERR_INVALID_IOCTL_VALUE, "Скорость CAN в этом наборе не названа.") \
    X(E_VBATT, ERR_NOT_SUPPORTED, "Напряжение на разъёме этот интерфейс CAN не сообщает.") \
    X(E_IOCTL_ID, ERR_INVALID_IOCTL_ID, "Эта команда IOCTL в библиотеке не исполняется.") \
    X(E_FC_OVERFLOW, ERR_FAILED, "Блок отказал: сообщение не помещается в его буфер.") \
    X(E_ID_LONG, ERR_INVALID_MSG, "Идентификатор CAN длиннее 29 бит.") \
    X(E_ISOTP_EMPTY, ERR_INVALID_MSG, "В сообщении ISO 15765 нет данных.") \
    X(E_INTR, ERR_FAILED, "Ожидание кадра CAN прервал сигнал.") \
    X(E_CONFIG_VALUE, ERR_INVALID_IOCTL_VALUE, "Значение параметра J2534 вне допустимого ряда.") \
    X(E_OFF_BUS, ERR_FAILED, "Адаптер CAN отключился от шины.")

enum err {
#define X(name, code, text) name,
    TALVO_FAILURES(X)
#undef X
    E_COUNT
};

// ---- state: the state, its locks, failures and time --------------------------

// Stores the failure's text in the calling thread's g_error and returns its
// status code.
int set_error(enum err e);

// A call on a channel: find_channel gives the connected channel and counts
// the call in, so the channel is not torn down under it; channel_leave counts
// it out. Null (ERR_INVALID_CHANNEL_ID, its text stored) when the ID names no
// connected channel.
struct channel *find_channel(uint32_t channel_id);
void channel_leave(struct channel *ch);
void channel_lock(struct channel *ch);
void channel_unlock(struct channel *ch);
// With the channel's lock held: true once it is being disconnected; the call
// then gives up with ERR_INVALID_CHANNEL_ID.
bool channel_going(const struct channel *ch);
// With the lock held, waits (the lock released meanwhile) until another call
// on the channel changes what it waits for, or `deadline` passes.
void channel_wait(struct channel *ch, int64_t deadline);
// With the lock held: wakes every call that waits in channel_wait.
void channel_changed(struct channel *ch);
// With the lock held: marks one caller as the one that waits in poll on the
// socket for all the others; false when another already does. channel_unpoll
// gives the role back and wakes the others.
bool channel_poll_role(struct channel *ch);
void channel_unpoll(struct channel *ch);
// Takes a free slot for PassThruConnect, with the device lock held; -1 when
// none is free. channel_publish makes it a connected channel, channel_release
// gives the slot back unused.
int channel_reserve(void);
void channel_publish(int slot);
void channel_release(int slot);
// Disconnects a channel: refuses new calls, wakes the waiting ones, waits
// until every call has left, closes its descriptors. False when it was not
// connected.
bool channel_teardown(struct channel *ch);

// CLOCK_MONOTONIC in milliseconds. Deadlines are clock_ms() values: 64 bits
// never wrap, so every J2534 Timeout up to 0xFFFFFFFF is a real wait.
int64_t clock_ms(void);
// The same truncated to 32 bits: the records' Timestamp.
int32_t now_ms(void);
// CLOCK_MONOTONIC in nanoseconds, for pacing.
int64_t mono_ns(void);
// A kernel receive stamp (CLOCK_REALTIME) on the CLOCK_MONOTONIC scale, in ns.
int64_t stamp_to_mono_ns(const struct timespec *stamp);
// Milliseconds until `deadline`; negative once it has passed.
static inline int64_t time_left(int64_t deadline)
{
    return deadline - clock_ms();
}
static inline uint32_t masked_id(canid_t id)
{
    return (id & CAN_EFF_FLAG) ? (id & CAN_EFF_MASK) : (id & CAN_SFF_MASK);
}

// The identifier in Data[0..3] of a record, most significant byte first.
static inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A received record, CAN or ISO15765, filled for the caller: `id` in
// Data[0..3], `len` payload bytes after it, `stamp` as its Timestamp.
void fill_record(PASSTHRU_MSG *m, uint32_t protocol, uint32_t rx_status, uint32_t id, uint32_t tx_flags,
                 const uint8_t *payload, uint32_t len, uint32_t stamp);

// ---- can_link ----------------------------------------------------------------

// The frame that carries `len` bytes to `id`: extended when tx_flags asks
// (CAN_29BIT_ID) or the identifier needs it.
void build_frame(struct can_frame *f, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
// Writes the frames in order, waiting for room in a full transmit queue (up to
// N_As for each frame). On failure the frames before the refused one are out.
// An interface that is up without carrier (a controller gone bus-off) takes
// none: E_OFF_BUS.
// A readable `wake` ends the wait: ERR_INVALID_CHANNEL_ID.
int send_frames(int sock, int wake, const struct can_frame *f, uint32_t n);
int send_frame(int sock, int wake, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
// Up to `max` frames at once, at most RECV_BATCH, waiting until `deadline`
// (a clock_ms() value) when none is queued; *got of them on success, own[i]
// true for a frame this socket sent itself (CAN_RAW_RECV_OWN_MSGS). On a
// failure no frame was taken. A readable `wake` ends the wait.
int recv_frames_until(int sock, int wake, struct can_frame *f, bool *own, uint32_t max, int64_t deadline,
                      uint32_t *got);
// Takes the frames queued on the socket into `a`, as many as it has room
// for, without waiting, each with its arrival: how many, 0 when none was
// queued, or -1 (the read failed: E_RECV stored).
int ahead_fill(int sock, struct rx_ahead *a);
// The oldest frame read ahead; false when there is none.
bool ahead_peek(const struct rx_ahead *a, const struct can_frame **f, int64_t *arrival);
void ahead_drop(struct rx_ahead *a);  // the oldest one is dealt with
void ahead_clear(struct rx_ahead *a);
// Waits until the socket has a frame or `deadline` passes: 0, or the failure
// (ERR_TIMEOUT, ERR_FAILED, ERR_INVALID_CHANNEL_ID when `wake` is readable).
int link_wait(int sock, int wake, int64_t deadline);
// A socket that hears the frames `sock` sends to `can_id`, with the kernel's
// time of each, or -1; and when it heard frame `f` (CLOCK_MONOTONIC ns).
int echo_open(int sock, canid_t can_id);
bool echo_time(int echo, const struct can_frame *f, int wait_ms, int64_t *at_ns);
void echo_close(int echo);

// ---- isotp: ISO 15765-2 sending and reception ----------------------------------

// Both are called with the channel counted in (find_channel) and unlocked.
int isotp_send(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len, uint32_t tx_flags);
int isotp_read(struct channel *ch, PASSTHRU_MSG *out, int64_t deadline);
// With the channel's lock held. isotp_rx_reset: reception starts afresh, what
// was read ahead and what waits for the reader dropped with it (the socket's
// queue is the caller's). isotp_filters_changed: the units whose flow-control
// filter changed give up the message in progress; complete ones stay.
void isotp_rx_reset(struct channel *ch);
void isotp_filters_changed(struct channel *ch);

#endif
