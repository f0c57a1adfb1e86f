// A UDS (ISO 14229) client: one request and the final answer of each unit,
// the names of services and negative response codes, and the steps of a
// download. It neither prints nor exits: every outcome is a value, and its
// caller (passthru, a benchmark, a test) says what it means.
//
// The messages travel over a uds_transport: the library's ISO 15765 through
// the eleven PassThru functions, or the kernel's ISO-TP sockets.
#ifndef TALVO_TOOLS_UDS_H
#define TALVO_TOOLS_UDS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// What carries requests to the units and their answers back.
struct uds_transport {
    virtual ~uds_transport() = default;
    // How many units answer; recv() numbers them from 0.
    virtual size_t units() const = 0;
    // One request out; false with *why when it could not be sent.
    virtual bool send(const uint8_t *p, size_t n, std::string *why) = 0;
    // The next message from any unit before `deadline_s` (mono_s() of the
    // tools' core): its unit, UDS_DEADLINE when none came, UDS_BROKEN with *why.
    virtual int recv(std::vector<uint8_t> *msg, double deadline_s, std::string *why) = 0;
};
enum { UDS_DEADLINE = -1, UDS_BROKEN = -2 };

enum uds_status {
    UDS_OK,
    UDS_NEGATIVE,      // the unit refused: nrc
    UDS_NO_RESPONSE,   // nothing within the timeout
    UDS_TOO_SHORT,     // a positive answer shorter than the service's least
    UDS_NO_BLOCK_LENGTH,  // RequestDownload: no maxNumberOfBlockLength
    UDS_BLOCK_TOO_SMALL,  // RequestDownload: a block carries no image byte
    UDS_WRONG_COUNTER,    // TransferData: another block acknowledged
    UDS_TRANSPORT,     // the request could not be sent or the answer read: why
};

// One unit's outcome of one request.
struct uds_result {
    uds_status status = UDS_NO_RESPONSE;
    uint8_t sid = 0;            // the request's service
    uint8_t nrc = 0;            // UDS_NEGATIVE
    std::vector<uint8_t> data;  // the answer as it came (positive or negative)
    size_t value = 0;           // UDS_BLOCK_TOO_SMALL: the length; UDS_WRONG_COUNTER: the counter sent
    std::string why;            // UDS_TRANSPORT
    bool ok() const { return status == UDS_OK; }
};

// "no response to ReadDataByIdentifier (0x22) within 5000 ms", "negative
// response to TransferData (0x36): requestSequenceError (0x24)", ...: the
// outcome in words, without the unit.
std::string uds_describe(const uds_result &r, uint32_t timeout_ms);

const char *uds_service_name(uint8_t sid);  // "ReadDataByIdentifier"; "service" when unknown
const char *uds_nrc_name(uint8_t nrc);      // "requestOutOfRange"; "unknown NRC" when unknown

// The request asks for no positive answer (suppressPosRspMsgIndicationBit).
bool uds_may_suppress(const std::vector<uint8_t> &rq);

// Sends one request and collects one final answer per unit, in the order of
// the transport's units; "response pending" extends the wait to P2*. A
// suppressed request waits only for a negative answer.
std::vector<uds_result> uds_exchange(uds_transport &t, const std::vector<uint8_t> &rq, uint32_t timeout_ms);

// The first unit's positive answer of at least min_len bytes.
uds_result uds_request(uds_transport &t, const std::vector<uint8_t> &rq, uint32_t timeout_ms, size_t min_len = 1);

// ---- download: DiagnosticSessionControl 02, then these ----------------------------

// RequestDownload (0x34) of `size` bytes at `addr`; *chunk: how many image
// bytes one TransferData block carries (maxNumberOfBlockLength less SID and
// counter, at most what one ISO 15765 message carries).
uds_result uds_request_download(uds_transport &t, uint32_t timeout_ms, uint32_t addr, uint32_t size, size_t *chunk);
// TransferData (0x36): one block, acknowledged with its counter.
uds_result uds_transfer_data(uds_transport &t, uint32_t timeout_ms, uint8_t bsc, const uint8_t *p, size_t n);
// RequestTransferExit (0x37): the unit's answer.
uds_result uds_transfer_exit(uds_transport &t, uint32_t timeout_ms);

// The whole download after the session: RequestDownload, the blocks, then
// RequestTransferExit. `block` (when given) hears each block's bytes taken.
struct uds_download_result {
    uds_result step;        // the first step that failed, else RequestTransferExit's answer
    size_t chunk = 0;       // image bytes a block carried
    uint32_t image_crc = 0; // CRC-32 of the image
    bool unit_crc_given = false;
    uint32_t unit_crc = 0;  // what the unit reported in its RequestTransferExit answer
};
uds_download_result uds_download(uds_transport &t, uint32_t timeout_ms, uint32_t addr,
                                 const std::vector<uint8_t> &image,
                                 const std::function<void(size_t chunk, size_t done)> &block = nullptr);

#endif
