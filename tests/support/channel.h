// The library's device open on the test bus with one channel, closed again at
// the end of the scope: what the tests' Lib and the benchmarks' lib are made
// of. It records the first call that failed instead of asserting, so that a
// benchmark, which runs no test, can say why.
#ifndef TALVO_TEST_CHANNEL_H
#define TALVO_TEST_CHANNEL_H

#include <stdint.h>

#include <string>

#include "bus.h"
#include "j2534.h"

namespace bus {

struct Channel {
    uint32_t protocol;
    uint32_t dev = 0, ch = 0;
    int status = STATUS_NOERROR;  // of the last call made through this record
    std::string error;            // its text, when it failed

    explicit Channel(uint32_t proto) : protocol(proto)
    {
        drained();
        if (open() == STATUS_NOERROR)
            connect();
    }
    ~Channel()
    {
        if (dev)
            PassThruClose(dev);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    bool ok() const { return status == STATUS_NOERROR; }

    int open() { return took(PassThruOpen(ifname(), &dev)); }
    int connect() { return took(PassThruConnect(dev, protocol, 0, 500000, &ch)); }

    // ISO 15765 reception from resp_id; flow control to fc_id, sent with the
    // flow-control message's TxFlags (ISO15765_FRAME_PAD pads it). The
    // filter's ID in *id.
    int start_flow_control(uint32_t resp_id, uint32_t fc_id, uint32_t fc_flags = 0, uint32_t *id = nullptr)
    {
        return took(bus::start_flow_control(ch, resp_id, fc_id, fc_flags, 0x1FFFFFFF, id));
    }

private:
    int took(int st)
    {
        status = st;
        error = st == STATUS_NOERROR ? "" : last_error();
        return st;
    }
};

}  // namespace bus

#endif
