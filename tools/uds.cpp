#include "uds.h"

#include <stdio.h>
#include <string.h>

#include "core.h"

enum { SID_NEGATIVE = 0x7F, POSITIVE = 0x40, NRC_PENDING = 0x78 };
static constexpr size_t ISOTP_MAX = 4095;  // what one ISO 15765 message carries
static constexpr uint32_t P2_STAR_MS = 5000;  // after "response pending" (NRC 0x78)

struct name {
    uint8_t code;
    const char *text;
};

static const name services[] = {
    {0x10, "DiagnosticSessionControl"},  {0x11, "ECUReset"},
    {0x14, "ClearDiagnosticInformation"}, {0x19, "ReadDTCInformation"},
    {0x22, "ReadDataByIdentifier"},      {0x23, "ReadMemoryByAddress"},
    {0x24, "ReadScalingDataByIdentifier"}, {0x27, "SecurityAccess"},
    {0x28, "CommunicationControl"},      {0x29, "Authentication"},
    {0x2A, "ReadDataByPeriodicIdentifier"}, {0x2C, "DynamicallyDefineDataIdentifier"},
    {0x2E, "WriteDataByIdentifier"},     {0x2F, "InputOutputControlByIdentifier"},
    {0x31, "RoutineControl"},            {0x34, "RequestDownload"},
    {0x35, "RequestUpload"},             {0x36, "TransferData"},
    {0x37, "RequestTransferExit"},       {0x38, "RequestFileTransfer"},
    {0x3D, "WriteMemoryByAddress"},      {0x3E, "TesterPresent"},
    {0x83, "AccessTimingParameter"},     {0x84, "SecuredDataTransmission"},
    {0x85, "ControlDTCSetting"},         {0x86, "ResponseOnEvent"},
    {0x87, "LinkControl"},
};

static const name nrcs[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x34, "authenticationRequired"},
    {0x35, "invalidKey"},
    {0x36, "exceedNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceived-ResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttle/PedalTooHigh"},
    {0x8B, "throttle/PedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitch(es)NotClosed"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

template <size_t N>
static const char *lookup(const name (&table)[N], uint8_t code, const char *none)
{
    for (const name &n : table)
        if (n.code == code)
            return n.text;
    return none;
}

const char *uds_service_name(uint8_t sid) { return lookup(services, sid, "service"); }
const char *uds_nrc_name(uint8_t nrc) { return lookup(nrcs, nrc, "unknown NRC"); }

bool uds_may_suppress(const std::vector<uint8_t> &rq)
{
    // SIDs whose sub-function carries suppressPosRspMsgIndicationBit
    static const uint8_t with_subfunction[] = {0x10, 0x11, 0x19, 0x27, 0x28, 0x29, 0x31,
                                               0x3E, 0x83, 0x85, 0x86, 0x87};
    if (rq.size() < 2 || !(rq[1] & 0x80))
        return false;
    return memchr(with_subfunction, rq[0], sizeof with_subfunction) != nullptr;
}

static bool answers(const std::vector<uint8_t> &a, uint8_t sid)
{
    return !a.empty() && (a[0] == (uint8_t)(sid + POSITIVE) || (a.size() >= 2 && a[0] == SID_NEGATIVE && a[1] == sid));
}

std::vector<uds_result> uds_exchange(uds_transport &t, const std::vector<uint8_t> &rq, uint32_t timeout_ms)
{
    std::vector<uds_result> out(t.units());
    for (uds_result &r : out)
        r.sid = rq[0];
    std::string why;
    if (!t.send(rq.data(), rq.size(), &why)) {
        for (uds_result &r : out) {
            r.status = UDS_TRANSPORT;
            r.why = why;
        }
        return out;
    }
    // a suppressed request: only a negative answer can come
    double wait = uds_may_suppress(rq) ? 0.2 : timeout_ms / 1000.0;
    double deadline = mono_s() + wait;
    size_t pending = out.size();
    std::vector<uint8_t> a;
    while (pending) {
        int i = t.recv(&a, deadline, &why);
        if (i == UDS_DEADLINE)
            break;
        if (i == UDS_BROKEN) {
            for (uds_result &r : out)
                if (r.status == UDS_NO_RESPONSE) {
                    r.status = UDS_TRANSPORT;
                    r.why = why;
                }
            break;
        }
        uds_result &r = out[(size_t)i];
        if (r.status != UDS_NO_RESPONSE || !answers(a, rq[0]))
            continue;  // a unit's second answer, or one to another request
        if (a.size() >= 3 && a[0] == SID_NEGATIVE && a[2] == NRC_PENDING) {
            deadline = mono_s() + P2_STAR_MS / 1000.0;  // the unit asks for more time
            continue;
        }
        r.data = a;
        if (a[0] == SID_NEGATIVE) {
            r.status = UDS_NEGATIVE;
            r.nrc = a.size() >= 3 ? a[2] : 0;
        } else {
            r.status = UDS_OK;
        }
        pending--;
    }
    return out;
}

uds_result uds_request(uds_transport &t, const std::vector<uint8_t> &rq, uint32_t timeout_ms, size_t min_len)
{
    uds_result r = uds_exchange(t, rq, timeout_ms)[0];
    if (r.ok() && r.data.size() < min_len)
        r.status = UDS_TOO_SHORT;
    return r;
}

std::string uds_describe(const uds_result &r, uint32_t timeout_ms)
{
    char b[160];
    const char *s = uds_service_name(r.sid);
    switch (r.status) {
    case UDS_OK: snprintf(b, sizeof b, "positive response to %s (0x%02X)", s, r.sid); break;
    case UDS_NEGATIVE:
        snprintf(b, sizeof b, "negative response to %s (0x%02X): %s (0x%02X)", s, r.sid, uds_nrc_name(r.nrc), r.nrc);
        break;
    case UDS_NO_RESPONSE: snprintf(b, sizeof b, "no response to %s (0x%02X) within %u ms", s, r.sid, timeout_ms); break;
    case UDS_TOO_SHORT: snprintf(b, sizeof b, "%s: response too short (%zu bytes)", s, r.data.size()); break;
    case UDS_NO_BLOCK_LENGTH: snprintf(b, sizeof b, "%s: no maxNumberOfBlockLength in the response", s); break;
    case UDS_BLOCK_TOO_SMALL: snprintf(b, sizeof b, "%s: block length %zu is too small", s, r.value); break;
    case UDS_WRONG_COUNTER:
        snprintf(b, sizeof b, "%s: the unit acknowledged block %u, not %zu", s, r.data[1], r.value);
        break;
    case UDS_TRANSPORT: return std::string(s) + ": " + r.why;
    }
    return b;
}

uds_result uds_request_download(uds_transport &t, uint32_t timeout_ms, uint32_t addr, uint32_t size, size_t *chunk)
{
    // dataFormatIdentifier 00, 4-byte memorySize and memoryAddress
    std::vector<uint8_t> rd(11);
    rd[0] = 0x34;
    rd[1] = 0x00;
    rd[2] = 0x44;
    put_be(&rd[3], 4, addr);
    put_be(&rd[7], 4, size);
    uds_result r = uds_request(t, rd, timeout_ms, 2);
    if (!r.ok())
        return r;
    size_t lfi = r.data[1] >> 4;
    if (lfi < 1 || lfi > 4 || r.data.size() < 2 + lfi) {
        r.status = UDS_NO_BLOCK_LENGTH;
        return r;
    }
    size_t max_block = get_be(&r.data[2], lfi);
    if (max_block > ISOTP_MAX)
        max_block = ISOTP_MAX;
    if (max_block < 3) {
        r.status = UDS_BLOCK_TOO_SMALL;
        r.value = max_block;
        return r;
    }
    *chunk = max_block - 2;  // SID and blockSequenceCounter count in
    return r;
}

uds_result uds_transfer_data(uds_transport &t, uint32_t timeout_ms, uint8_t bsc, const uint8_t *p, size_t n)
{
    std::vector<uint8_t> td{0x36, bsc};
    td.insert(td.end(), p, p + n);
    uds_result r = uds_request(t, td, timeout_ms, 2);
    if (r.ok() && r.data[1] != bsc) {
        r.status = UDS_WRONG_COUNTER;
        r.value = bsc;
    }
    return r;
}

uds_result uds_transfer_exit(uds_transport &t, uint32_t timeout_ms) { return uds_request(t, {0x37}, timeout_ms, 1); }

uds_download_result uds_download(uds_transport &t, uint32_t timeout_ms, uint32_t addr,
                                 const std::vector<uint8_t> &image,
                                 const std::function<void(size_t chunk, size_t done)> &block)
{
    uds_download_result d;
    d.image_crc = crc32_update(0, image.data(), image.size());
    d.step = uds_request_download(t, timeout_ms, addr, (uint32_t)image.size(), &d.chunk);
    if (!d.step.ok())
        return d;
    if (block)
        block(d.chunk, 0);
    uint8_t bsc = 1;  // 0xFF wraps to 0x00
    for (size_t done = 0; done < image.size(); bsc++) {
        size_t take = image.size() - done < d.chunk ? image.size() - done : d.chunk;
        d.step = uds_transfer_data(t, timeout_ms, bsc, image.data() + done, take);
        if (!d.step.ok())
            return d;
        done += take;
        if (block)
            block(d.chunk, done);
    }
    d.step = uds_transfer_exit(t, timeout_ms);
    if (d.step.ok() && d.step.data.size() >= 5) {
        d.unit_crc_given = true;
        d.unit_crc = get_be(&d.step.data[1], 4);
    }
    return d;
}
