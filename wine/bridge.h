/*
 * The wire between the Windows bridge DLL (dll/) and the Linux helper (helper/).
 *
 * One TCP stream on 127.0.0.1 per Windows process; one request, one answer, in order. Both
 * ends are x86 little-endian and every field is a 32-bit integer: a J2534 "unsigned long" is
 * 32 bits on Win32, on Win64 and in j2534.h alike, so a PASSTHRU_MSG has one layout on every
 * side. A record travels as its 24-byte head and then DataSize bytes (at most 4128); a
 * configuration list as its entries, because SCONFIG_LIST holds a pointer.
 *
 * Pointer arguments travel as a bit in TB_NULLS (set: the application passed NULL) plus
 * their contents, so the library sees the NULL itself and answers with its own code.
 */
#ifndef TALVO_WINE_BRIDGE_H
#define TALVO_WINE_BRIDGE_H

#include <stdint.h>

#define TB_VERSION 1u
#define TB_TOKEN_LEN 64u          /* hex digits of the per-user token */
#define TB_MSG_HEAD 24u           /* the six 32-bit fields before Data */
#define TB_MSG_DATA 4128u
#define TB_BATCH 64u              /* records per request or answer */
#define TB_MAX_BODY (4u << 20)    /* no request or answer carries more */
#define TB_TEXT 256u              /* texts the library writes fit in this */
#define TB_MAX_PERIODIC 10u       /* per channel, as J2534-1 04.04 gives */
#define TB_SLICE_MS 5u            /* the DLL waits in reads of at most this long */

enum tb_op {
    TB_HELLO = 1,       /* body: token; a0 version */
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
    TB_LAST_ERROR,      /* answer: the text, NUL-terminated */
    TB_IOCTL,           /* a0 channel, a1 IOCTL ID, a2 entries; body entries; answer the
                           entries again (GET_CONFIG), r0 the output value, r1 1 if written */
};

/* a[TB_NULLS]: bit n set when pointer argument n is NULL */
#define TB_NULLS 5
#define TB_NULL(n) (1u << (n))
/* r[1] of a TB_READ or TB_WRITE answer: the count was written back */
#define TB_COUNT_SET 1u

typedef struct {
    uint32_t size;      /* of the whole request, this head included */
    uint32_t op;
    uint32_t a[6];
} tb_req;

typedef struct {
    uint32_t size;      /* of the whole answer, this head included */
    int32_t status;
    uint32_t r[2];
} tb_rsp;

/*
 * A read of `want` records (0 taken as 1) within `timeout` ms, made of shorter reads so that
 * something else can happen between them: in the DLL other threads' calls, in the helper
 * periodic messages. Both ends use this one loop. read_some reads *n records at `index`
 * with the given timeout, sets *n to the number read (or leaves TB_NOT_COUNTED when the
 * call refused its arguments) and returns the library's code; slice_ms gives the longest
 * read allowed now. Ends like one read of the whole timeout: all records, or at the
 * deadline with some (STATUS_NOERROR), or none (the last read's ERR_TIMEOUT or
 * ERR_BUFFER_EMPTY), or at the first other failure. Records come in batches of at most
 * `batch`. *got is TB_NOT_COUNTED when no count
 * was ever given back.
 */
#define TB_NOT_COUNTED 0xFFFFFFFFu
#define TB_ERR_TIMEOUT 9
#define TB_ERR_BUFFER_EMPTY 16

typedef struct {
    void *ctx;
    int32_t (*read_some)(void *ctx, uint32_t index, uint32_t *n, uint32_t timeout);
    uint32_t (*slice_ms)(void *ctx);
    uint64_t (*now_ms)(void);
    uint32_t batch;  /* most records one read may ask for; 0: no limit */
} tb_reader;

static inline int32_t tb_sliced_read(const tb_reader *r, uint32_t want, uint32_t timeout,
                                     uint32_t *got)
{
    uint64_t deadline = r->now_ms() + timeout;
    int32_t st;
    if (want == 0)
        want = 1;
    *got = TB_NOT_COUNTED;
    for (;;) {
        uint64_t now = r->now_ms();
        uint64_t left = now < deadline ? deadline - now : 0;
        uint32_t t = r->slice_ms(r->ctx);
        uint32_t have = *got == TB_NOT_COUNTED ? 0 : *got;
        uint32_t n = want - have, asked;
        if (r->batch && n > r->batch)
            n = r->batch;
        asked = n;
        if (left < t)
            t = (uint32_t)left;
        if (t == 0 && timeout != 0)
            t = 1;  /* a read with Timeout 0 means "do not wait": not the end of a wait */
        st = r->read_some(r->ctx, have, &n, t);
        if (n == TB_NOT_COUNTED)
            return st;
        *got = have + n;
        if (st != 0 && st != TB_ERR_TIMEOUT && st != TB_ERR_BUFFER_EMPTY)
            return st;
        if (*got >= want)
            return 0;
        if (st == 0 && n == asked)
            continue;  /* a full batch: more may be waiting, whatever the time */
        if (r->now_ms() >= deadline)
            return *got > 0 ? 0 : st;
    }
}

#endif
