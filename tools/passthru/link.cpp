// ISO 15765 links: one ISO15765 channel per responding unit, each with a pass
// filter for the unit's identifier and a flow-control filter of its own.

#include <string.h>

#include "passthru.h"

static uint32_t tx_flags(const iso_link &l, bool ext)
{
    return (l.pad ? ISO15765_FRAME_PAD : 0) | (ext ? CAN_29BIT_ID : 0);
}

// Where a unit answering on `rx` wants flow control: its physical request
// identifier. For the OBD identifiers that is rx - 8, which also serves a
// functional request on 7DF; otherwise the request identifier itself.
static canid fc_target(const iso_link &l, canid rx)
{
    if (!rx.ext && rx.id >= 0x7E8 && rx.id <= 0x7EF)
        return canid{rx.id - 8, false};
    return l.tx;
}

void iso_open(iso_link *l)
{
    device_open();
    if (l->rx.size() > 4)
        usage_error("at most 4 response identifiers");
    for (const canid &rx : l->rx) {
        j2534_ulong ch = connect(ISO15765);
        // the kernel queues only this unit's frames for this channel
        uint32_t flags = rx.ext ? CAN_29BIT_ID : 0;
        PASSTHRU_MSG mask = make_msg(ISO15765, rx.ext ? 0x1FFFFFFF : 0x7FF, nullptr, 0, flags);
        PASSTHRU_MSG pat = make_msg(ISO15765, rx.id, nullptr, 0, flags);
        j2534_ulong fid;
        CALL(PassThruStartMsgFilter, ch, PASS_FILTER, &mask, &pat, nullptr, &fid);
        canid to = fc_target(*l, rx);
        mask = make_msg(ISO15765, 0xFFFFFFFF, nullptr, 0, flags);
        PASSTHRU_MSG fc = make_msg(ISO15765, to.id, nullptr, 0, tx_flags(*l, to.ext));
        CALL(PassThruStartMsgFilter, ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &fid);
        l->ch.push_back(ch);
    }
}

void iso_write(const iso_link &l, const uint8_t *p, size_t n)
{
    if (n > ISOTP_MAX) {
        fprintf(stderr, "passthru: %zu bytes: ISO 15765 carries at most 4095\n", n);
        finish(EXIT_USAGE);
    }
    static PASSTHRU_MSG m;
    m = make_msg(ISO15765, l.tx.id, p, n, tx_flags(l, l.tx.ext));
    j2534_ulong count = 1;
    CALL(PassThruWriteMsgs, l.ch[0], &m, &count, 1000);
}

int iso_read(const iso_link &l, PASSTHRU_MSG *m, double deadline)
{
    size_t n = l.ch.size();
    for (size_t turn = 0;; turn++) {
        if (g_stop) {
            fprintf(stderr, "passthru: interrupted\n");
            finish(EXIT_INTERRUPTED);
        }
        double left = deadline - mono_s();
        if (left <= 0)
            return -1;
        // one unit: wait for it; several: take turns in short slices, so
        // every unit's first frame gets its flow control in time
        j2534_ulong ms = n == 1 ? (j2534_ulong)(left * 1000) + 1 : 2;
        if (n == 1 && ms > 200)
            ms = 200;  // stay responsive to ^C
        size_t i = turn % n;
        j2534_ulong cnt = 1;
        j2534_status st = api.PassThruReadMsgs(l.ch[i], m, &cnt, ms);
        if (st == STATUS_NOERROR && cnt == 1)
            return (int)i;
        if (st == STATUS_NOERROR || st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY)
            continue;
        j2534_fail("PassThruReadMsgs", st);
    }
}
