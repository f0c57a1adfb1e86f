// A UDS (ISO 14229) client over the library's ISO 15765: one request, one
// final answer per responding unit, the names of services and negative
// response codes, and the steps of a download.
#ifndef TALVO_PASSTHRU_UDS_CLIENT_H
#define TALVO_PASSTHRU_UDS_CLIENT_H

#include <stdint.h>

#include <vector>

#include "passthru.h"

struct uds_client {
    iso_link link;
    uint32_t timeout_ms = 5000;  // a whole answer, as P2*: a long one takes its time on a slow bus
};

struct uds_reply {
    bool got = false;
    std::vector<uint8_t> data;
};

const char *uds_service_name(uint8_t sid);  // "ReadDataByIdentifier"; "service" when unknown
const char *uds_nrc_name(uint8_t nrc);      // "requestOutOfRange"; "unknown NRC" when unknown

// The request asks for no positive answer (suppressPosRspMsgIndicationBit).
bool uds_may_suppress(const std::vector<uint8_t> &rq);

// Sends one request and collects one final answer per responding unit, in
// the order of u.link.rx; "response pending" extends the wait to P2*.
std::vector<uds_reply> uds_exchange(const uds_client &u, const std::vector<uint8_t> &rq);

// A negative answer (on stdout) or none (on stderr) printed: false.
bool uds_check_reply(const uds_client &u, size_t i, const uds_reply &r, uint8_t sid);

// The first unit's positive answer of at least min_len bytes; any other
// outcome is printed and ends passthru.
std::vector<uint8_t> uds_expect(const uds_client &u, const std::vector<uint8_t> &rq, size_t min_len);

// ---- download: DiagnosticSessionControl 02, then these ----------------------------

// RequestDownload (0x34) of `size` bytes at `addr`: how many image bytes one
// TransferData block carries (maxNumberOfBlockLength less SID and counter).
size_t uds_request_download(const uds_client &u, uint32_t addr, uint32_t size);
// TransferData (0x36): one block, acknowledged with its counter.
void uds_transfer_data(const uds_client &u, uint8_t bsc, const uint8_t *p, size_t n);
// RequestTransferExit (0x37): the unit's answer.
std::vector<uint8_t> uds_transfer_exit(const uds_client &u);

#endif
