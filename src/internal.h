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

// Every failure the library reports, one entry each in the catalogue.
enum err {
    E_SEND,
    E_RECV,
    E_TIMEOUT,
    E_NO_FC_DEST,
    E_NO_CAN_IF,
    E_NO_IF,
    E_IN_USE,
    E_NULL_DEVICE,
    E_NOT_OPEN,
    E_NULL_VERSION,
    E_NULL_CHANNEL,
    E_PROTOCOL,
    E_BAUDRATE,
    E_NO_SLOT,
    E_SOCKET,
    E_BIND,
    E_CHANNEL,
    E_ISOTP_LONG,
    E_NO_FC,
    E_NULL_WRITE,
    E_MSG_PROTOCOL,
    E_MSG_NO_ID,
    E_CAN_LONG,
    E_NULL_READ,
    E_EMPTY,
    E_NULL_FILTER,
    E_FILTER_NO_ID,
    E_FC_NO_ADDR,
    E_FILTER_LIMIT,
    E_FILTER_TYPE,
    E_FILTER_ID,
    E_NULL_CONFIG,
    E_PARAMETER,
    E_RATE_VALUE,
    E_VBATT,
    E_IOCTL_ID,
    E_FC_OVERFLOW,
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

// can_link
// The frame that carries `len` bytes to `id`: extended when tx_flags asks
// (CAN_29BIT_ID) or the identifier needs it.
void build_frame(struct can_frame *f, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
// Writes the frames in order, waiting for room in a full transmit queue (up to
// N_As for each frame). On failure the frames before the refused one are out.
int send_frames(int sock, const struct can_frame *f, uint32_t n);
int send_frame(int sock, uint32_t id, const uint8_t *data, uint8_t len, uint32_t tx_flags);
int recv_frame(int sock, struct can_frame *f, int32_t timeout_ms);
// The same with the caller's deadline (a clock_ms() value), for loops that
// hold one. With `arrival`, also when the kernel received the frame, on the
// clock_ms() scale.
int recv_frame_until(int sock, struct can_frame *f, int64_t deadline, int64_t *arrival);
// Up to `max` frames at once, at most RECV_BATCH; *got of them on success,
// with arrival[i] for frame i when asked. On a failure no frame was taken.
int recv_frames_until(int sock, struct can_frame *f, uint32_t max, int64_t deadline, int64_t *arrival,
                      uint32_t *got);

// isotp
int iso_send(struct channel *ch, uint32_t id, const uint8_t *payload, uint32_t len,
             uint32_t tx_flags);
int read_isotp(struct channel *ch, PASSTHRU_MSG *out, int64_t deadline);
void isotp_rx_reset(struct channel *ch);

#endif
