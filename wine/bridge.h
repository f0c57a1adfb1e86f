/*
 * The wire between the Windows bridge DLL (dll/) and the Linux helper (helper/), and its one
 * codec: both ends encode and check records, lists and texts with the functions here.
 *
 * One TCP stream on 127.0.0.1 per Windows process. Each request carries a tag of the DLL's
 * choosing; the helper serves requests at once and answers each, tagged alike, in whatever
 * order they finish, so one thread's long write does not hold another thread's call.
 *
 * Both ends are x86 little-endian and every field is a 32-bit integer: a J2534 "unsigned
 * long" is 32 bits on Win32, on Win64 and in j2534_records.h alike, so a PASSTHRU_MSG has one
 * layout on every side. A record travels as its 24-byte head and then DataSize bytes (at
 * most 4128); a configuration list as its entries, because SCONFIG_LIST holds a pointer.
 *
 * Pointer arguments travel as a bit in `nulls` (set: the application passed NULL) plus
 * their contents, so the library sees the NULL itself and answers with its own code.
 *
 * An answer is its head, then `text` bytes of the error text (UTF-8, no NUL; present when
 * TB_TEXT_SET is in `flags`), then what the call gives back.
 */
#ifndef TALVO_WINE_BRIDGE_H
#define TALVO_WINE_BRIDGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "j2534_records.h"

#define TB_VERSION 2u              /* the hello's tags carry it (proof.h, TP_TAG_*) */
#define TB_MSG_HEAD 24u           /* the six 32-bit fields before Data */
#define TB_MSG_DATA 4128u
#define TB_MSG_MAX (TB_MSG_HEAD + TB_MSG_DATA)
#define TB_BATCH 64u              /* records per request or answer */
#define TB_MAX_CONFIG 4096u       /* entries of one configuration list */
#define TB_TEXT 256u              /* an error text is shorter than this */
#define TB_NAME 1024u             /* a device name, its NUL included */
#define TB_MAX_PERIODIC 10u       /* per channel, as J2534-1 04.04 gives */
#define TB_VERSION_TEXT 80u       /* each of PassThruReadVersion's texts, its NUL included */

enum tb_op {
    TB_HELLO = 1,       /* none: the hello comes before any request (proof.h) */
    TB_OPEN,            /* body: name (NUL-terminated); r0 device ID */
    TB_CLOSE,           /* a0 device */
    TB_CONNECT,         /* a0 device, a1 protocol, a2 flags, a3 bit rate; r0 channel ID */
    TB_DISCONNECT,      /* a0 channel */
    TB_READ,            /* a0 channel, a1 count, a2 timeout; answer: r0 count, records */
    TB_WRITE,           /* a0 channel, a1 count, a2 timeout, body records; r0 count */
    TB_START_PERIODIC,  /* a0 channel, a1 interval, body record; r0 message ID */
    TB_STOP_PERIODIC,   /* a0 channel, a1 message ID */
    TB_START_FILTER,    /* a0 channel, a1 type, body: present records in order; r0 filter */
    TB_STOP_FILTER,     /* a0 channel, a1 filter */
    TB_READ_VERSION,    /* a0 device; answer: three NUL-terminated texts */
    TB_IOCTL,           /* a0 channel, a1 IOCTL ID, a2 entries; body entries; answer the
                           entries again (GET_CONFIG), r0 the output value */
    TB_OP_END
};

/* bits of tb_req.nulls: the application's NULL pointers, by argument */
#define TB_NULL_NAME      (1u << 0)  /* TB_OPEN pName */
#define TB_NULL_ID        (1u << 1)  /* TB_OPEN pDeviceID, TB_CONNECT pChannelID,
                                        TB_START_PERIODIC pMsgID, TB_START_FILTER pFilterID */
#define TB_NULL_MSGS      (1u << 2)  /* TB_READ/TB_WRITE pMsg, TB_START_PERIODIC pMsg */
#define TB_NULL_COUNT     (1u << 3)  /* TB_READ/TB_WRITE pNumMsgs */
#define TB_NULL_MASK      (1u << 4)  /* TB_START_FILTER, in order */
#define TB_NULL_PATTERN   (1u << 5)
#define TB_NULL_FLOW      (1u << 6)
#define TB_NULL_FIRMWARE  (1u << 7)  /* TB_READ_VERSION, in order */
#define TB_NULL_DLL       (1u << 8)
#define TB_NULL_API       (1u << 9)
#define TB_NULL_INPUT     (1u << 10) /* TB_IOCTL pInput */
#define TB_NULL_OUTPUT    (1u << 11) /* TB_IOCTL pOutput */
#define TB_NULL_LIST      (1u << 12) /* TB_IOCTL GET_CONFIG/SET_CONFIG: ConfigPtr */

/* bits of tb_rsp.flags */
#define TB_TEXT_SET  (1u << 0)  /* the call set the thread's error text: it follows the head */
#define TB_COUNT_SET (1u << 1)  /* TB_READ/TB_WRITE: r0 is the count the library wrote back */
#define TB_VALUE_SET (1u << 2)  /* TB_IOCTL: r0 is the value the library wrote at pOutput */

typedef struct {
    uint32_t size;      /* of the whole request, this head included */
    uint32_t op;
    uint32_t tag;       /* given back in the answer */
    uint32_t nulls;
    uint32_t a[4];
} tb_req;

typedef struct {
    uint32_t size;      /* of the whole answer, this head included */
    uint32_t tag;
    int32_t status;
    uint32_t flags;
    uint32_t r0;
    uint32_t text;      /* bytes of error text after this head */
} tb_rsp;

/* The largest request or answer: a batch of records, or a whole configuration list. */
#define TB_MAX_SIZE (sizeof(tb_req) + TB_TEXT + TB_BATCH * TB_MSG_MAX)

/* ---- records ---------------------------------------------------------------------------- */

/* Bytes tb_put_msg gives the record. */
static inline uint32_t tb_msg_size(const PASSTHRU_MSG *m)
{
    return TB_MSG_HEAD + (m->DataSize > TB_MSG_DATA ? TB_MSG_DATA : m->DataSize);
}

/* Puts the record at p; gives the end. A DataSize over 4128 travels as 4128: longer than
 * any protocol carries, so the library still refuses the record with its own code and text. */
static inline unsigned char *tb_put_msg(unsigned char *p, const PASSTHRU_MSG *m)
{
    uint32_t n = m->DataSize > TB_MSG_DATA ? TB_MSG_DATA : m->DataSize;
    memcpy(p, m, TB_MSG_HEAD);
    memcpy(p + 16, &n, sizeof n);  /* DataSize */
    if (n)
        memcpy(p + TB_MSG_HEAD, m->Data, n);
    return p + TB_MSG_HEAD + n;
}

/* Takes one record from [*p, end) into m, writing no more than its head and DataSize bytes.
 * 0, or -1 (nothing written) when it is short or its DataSize is over 4128. */
static inline int tb_get_msg(const unsigned char **p, const unsigned char *end, PASSTHRU_MSG *m)
{
    uint32_t n;
    if ((size_t)(end - *p) < TB_MSG_HEAD)
        return -1;
    memcpy(&n, *p + 16, sizeof n);  /* DataSize */
    if (n > TB_MSG_DATA || (size_t)(end - *p) < TB_MSG_HEAD + n)
        return -1;
    memcpy(m, *p, TB_MSG_HEAD + n);
    *p += TB_MSG_HEAD + n;
    return 0;
}

/* Takes exactly `count` records and nothing after them. 0 or -1. */
static inline int tb_get_msgs(const unsigned char *p, const unsigned char *end, PASSTHRU_MSG *m,
                              uint32_t count)
{
    uint32_t i;
    for (i = 0; i < count; i++)
        if (tb_get_msg(&p, end, &m[i]) != 0)
            return -1;
    return p == end ? 0 : -1;
}

/* ---- configuration lists ---------------------------------------------------------------- */

/* A list of `count` entries is exactly count * 8 bytes, and count at most TB_MAX_CONFIG. */
static inline int tb_list_fits(uint32_t count, size_t bytes)
{
    return count <= TB_MAX_CONFIG && bytes == (size_t)count * sizeof(SCONFIG);
}

/* ---- texts ------------------------------------------------------------------------------ */

/* Copies a wire text of n bytes (no NUL) into out[TB_TEXT]; -1 when it does not fit. */
static inline int tb_get_text(const unsigned char *p, uint32_t n, char *out)
{
    if (n >= TB_TEXT)
        return -1;
    if (n)
        memcpy(out, p, n);
    out[n] = 0;
    return 0;
}

#endif
