// What the three modules of the library share: the state, the failure
// catalogue and the frame-level operations.
#ifndef TALVO_INTERNAL_H
#define TALVO_INTERNAL_H

#include <linux/can.h>
#include <stdint.h>

#include "j2534.h"

enum { MAX_CHANNELS = 4, MAX_FILTERS = 16, MAX_FC_FILTERS = 16, ERROR_TEXT_SIZE = 256 };
enum { RECV_BATCH = 64 };  // frames taken from a socket in one read

// ISO 15765-2 reception on one channel. It outlives a read call, so a long
// answer polled with short timeouts is completed, not lost.
enum rx_state {
    RX_IDLE,       // no message in progress
    RX_RECEIVING,  // consecutive frames awaited from `src`
};
struct isotp_rx {
    enum rx_state state;
    uint32_t src;     // masked identifier of the first frame's sender
    int64_t last_ms;  // clock_ms() of the message's last frame (N_Cr runs from it)
    uint32_t len;     // announced by the first frame, 8..4095
    uint32_t got;     // payload bytes collected
    uint8_t sn;       // sequence number the next consecutive frame carries
    uint8_t buf[4096];
};

// Frames taken from the socket in one read and not looked at yet. They stand
// where they were in the socket's queue: CLEAR_RX_BUFFER empties both.
struct rx_frames {
    uint32_t n, next;
    struct can_frame f[RECV_BATCH];
    int64_t arrival[RECV_BATCH];
};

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
// Filter IDs are unique across both kinds of filter.
struct channel {
    int32_t in_use;
    int32_t sock;
    uint32_t protocol_id;
    uint32_t baud_rate;
    struct can_filter filters[MAX_FILTERS];
    uint32_t filter_ids[MAX_FILTERS];
    int32_t filter_count;
    struct fc_filter fc[MAX_FC_FILTERS];
    int32_t fc_count;
    struct isotp_rx rx;
    struct rx_frames taken;
};

extern int32_t g_open;
extern char g_ifname[16];
extern struct channel g_ch[MAX_CHANNELS];
extern char g_error[ERROR_TEXT_SIZE];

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
    X(E_FC_OVERFLOW, ERR_FAILED, "Блок отказал: сообщение не помещается в его буфер.")

enum err {
#define X(name, code, text) name,
    TALVO_FAILURES(X)
#undef X
    E_COUNT
};

// Stores the failure's text in g_error and returns its status code.
int set_error(enum err e);

struct channel *find_channel(uint32_t channel_id);
// CLOCK_MONOTONIC in milliseconds. Deadlines are clock_ms() values: 64 bits
// never wrap, so every J2534 Timeout up to 0xFFFFFFFF is a real wait.
int64_t clock_ms(void);
// The same truncated to 32 bits: the records' Timestamp.
int32_t now_ms(void);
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
// Data[0..3], `len` payload bytes after it, `stamp` (now_ms() as it is
// filled) as its Timestamp.
void fill_record(PASSTHRU_MSG *m, uint32_t protocol, uint32_t id, uint32_t tx_flags, const uint8_t *payload,
                 uint32_t len, uint32_t stamp);

// can_link
// The frame that carries `len` bytes to `id`: extended when tx_flags asks
// (CAN_29BIT_ID) or the identifier needs it.
void build_frame(struct can_frame *f, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
// Writes the frames in order, waiting for room in a full transmit queue (up to
// N_As for each frame). On failure the frames before the refused one are out.
int send_frames(int sock, const struct can_frame *f, uint32_t n);
int send_frame(int sock, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
// One usable frame, waiting until `deadline` (a clock_ms() value) when none
// is queued. With `arrival`, also when the kernel received it, on the
// clock_ms() scale.
int recv_frame_until(int sock, struct can_frame *f, int64_t deadline, int64_t *arrival);
// A socket that hears the frames `sock` sends to `can_id`, with the kernel's
// time of each, or -1; and when it heard frame `f` (CLOCK_MONOTONIC ns).
int echo_open(int sock, canid_t can_id);
bool echo_time(int echo, const struct can_frame *f, int wait_ms, int64_t *at_ns);
void echo_close(int echo);
// Up to `max` frames at once, at most RECV_BATCH; *got of them on success,
// with arrival[i] for frame i when asked. On a failure no frame was taken.
int recv_frames_until(int sock, struct can_frame *f, uint32_t max, int64_t deadline, int64_t *arrival,
                      uint32_t *got);

// isotp: ISO 15765-2 sending and reception
int isotp_send(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len, uint32_t tx_flags);
int isotp_read(struct channel *ch, PASSTHRU_MSG *out, int64_t deadline);
void isotp_rx_reset(struct channel *ch);

#endif
