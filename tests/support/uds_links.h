// The tools' UDS client (tools/uds.h) over the two ISO 15765 stacks the tests
// and the benchmarks have: the library's, through the PassThru functions
// linked in, and the kernel's CAN_ISOTP sockets. One unit each.
#ifndef TALVO_TEST_UDS_LINKS_H
#define TALVO_TEST_UDS_LINKS_H

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus.h"
#include "core.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "uds.h"

namespace bus {

// Requests from `tester` on an ISO15765 channel whose flow-control filter
// takes the unit's answers.
struct LibraryLink : uds_transport {
    uint32_t ch, tester;
    PASSTHRU_MSG m;
    LibraryLink(uint32_t channel, uint32_t tester_id) : ch(channel), tester(tester_id) {}
    size_t units() const override { return 1; }
    bool send(const uint8_t *p, size_t n, std::string *why) override
    {
        m = msg(ISO15765, tester, std::vector<uint8_t>(p, p + n));
        uint32_t count = 1;
        if (PassThruWriteMsgs(ch, &m, &count, 0) == STATUS_NOERROR)
            return true;
        *why = "PassThruWriteMsgs: " + last_error();
        return false;
    }
    int recv(std::vector<uint8_t> *out, double deadline_s, std::string *why) override
    {
        double left = deadline_s - mono_s();
        uint32_t count = 1;
        int st = PassThruReadMsgs(ch, &m, &count, left > 0 ? (uint32_t)(left * 1000) + 1 : 0);
        if (st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY || (st == STATUS_NOERROR && count == 0))
            return UDS_DEADLINE;
        if (st != STATUS_NOERROR || m.DataSize < 4) {
            *why = "PassThruReadMsgs: " + last_error();
            return UDS_BROKEN;
        }
        out->assign(m.Data + 4, m.Data + m.DataSize);
        return 0;
    }
};

// Requests on a kernel CAN_ISOTP socket bound to the unit.
struct KernelLink : uds_transport {
    int sock;
    explicit KernelLink(int s) : sock(s) {}
    size_t units() const override { return 1; }
    bool send(const uint8_t *p, size_t n, std::string *why) override
    {
        if (kisotp::send(sock, p, n))
            return true;
        *why = std::string("ISO-TP write: ") + strerror(errno);
        return false;
    }
    int recv(std::vector<uint8_t> *out, double deadline_s, std::string *why) override
    {
        double left = deadline_s - mono_s();
        uint8_t b[4096];
        ssize_t n = kisotp::recv(sock, b, sizeof b, left > 0 ? (int)(left * 1000) + 1 : 0);
        if (n < 0 && errno == EAGAIN)
            return UDS_DEADLINE;
        if (n < 0) {
            *why = std::string("ISO-TP read: ") + strerror(errno);
            return UDS_BROKEN;
        }
        out->assign(b, b + n);
        return 0;
    }
};

}  // namespace bus

#endif
