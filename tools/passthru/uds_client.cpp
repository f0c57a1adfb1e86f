/*
 * Sends UDS requests over an open ISO 15765 link and sorts the incoming messages into one final
 * answer per unit. uds_exchange does the sending and waiting, and uds_check_reply turns an answer
 * or a silence into a verdict and prints the failures. uds_expect joins the two for callers that
 * cannot go on without a positive answer, and ends the program otherwise. The download steps are
 * built on uds_expect and must run in order: request, data blocks, exit. The block size the unit
 * grants in the first step bounds the blocks of the second.
 */
#include "uds_client.h"

#include <string.h>

// A positive answer starts with the request's SID plus 0x40, so 22 is answered by 62. A negative
// one is 7F, the request's SID and a response code, such as 7F 22 31.
enum { UDS_NEGATIVE = 0x7F, UDS_POSITIVE = 0x40, NRC_PENDING = 0x78 };
static constexpr uint32_t P2_STAR_MS = 5000;  // after "response pending" (NRC 0x78)

struct name {
    uint8_t code;
    const char *text;
};

// Searched from front to back by lookup, so the order of rows does not matter; if a code stood
// twice, the first row would win.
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

// Taking the table by reference keeps its length in the type, so both tables share this loop
// without an end marker or a count.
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
    // The size test guards rq[1]. The bit alone is not enough: 3E 80 asks for silence, but in 22
    // F1 90 the F1 is half of a DID, which the SID list sorts out.
    if (rq.size() < 2 || !(rq[1] & 0x80))
        return false;
    return memchr(with_subfunction, rq[0], sizeof with_subfunction) != nullptr;
}

std::vector<uds_reply> uds_exchange(const uds_client &u, const std::vector<uint8_t> &rq)
{
    const iso_link &l = u.link;
    // One slot per channel, in channel order; a slot still without got at the end means that unit
    // stayed silent.
    std::vector<uds_reply> out(l.ch.size());
    iso_write(l, rq.data(), rq.size());
    bool suppressed = uds_may_suppress(rq);
    double wait = suppressed ? 0.2 : u.timeout_ms / 1000.0;  // only a negative answer can come
    // An absolute time shared by all units, so messages skipped below do not lengthen the wait.
    double deadline = mono_s() + wait;
    size_t pending = out.size();
    // Static, so two exchanges must not run at once. The answer is copied out before the next read
    // overwrites it.
    static PASSTHRU_MSG m;
    while (pending) {
        int i = iso_read(l, &m, deadline);
        if (i < 0)
            break;
        // The first four bytes of Data are the CAN id; the UDS bytes follow.
        const uint8_t *p = m.Data + 4;
        size_t n = m.DataSize - 4;
        // The empty check lets the code below, and uds_check_reply later, read byte 0. After a
        // unit's final answer its further messages are dropped, so pending falls once per unit.
        if (n == 0 || out[(size_t)i].got)
            continue;
        // Not final, so pending stays as it is. The deadline is set anew for all units still
        // awaited, and each further 7F xx 78 sets it again. This also applies after a suppressed
        // request, whose first wait is just 0.2 s.
        if (n >= 3 && p[0] == UDS_NEGATIVE && p[1] == rq[0] && p[2] == NRC_PENDING) {
            deadline = mono_s() + P2_STAR_MS / 1000.0;  // the unit asks for more time
            continue;
        }
        // For request 22 this lets through 62 and 7F 22. A late answer to an earlier request with
        // another SID is skipped instead of filling the slot.
        if (p[0] != (uint8_t)(rq[0] + UDS_POSITIVE) && !(n >= 2 && p[0] == UDS_NEGATIVE && p[1] == rq[0]))
            continue;  // not an answer to this request
        out[(size_t)i].got = true;
        out[(size_t)i].data.assign(p, p + n);
        pending--;
    }
    return out;
}

// r must be element i of what uds_exchange returned, as i selects the id printed with it. True
// means a positive answer, which the caller prints itself.
bool uds_check_reply(const uds_client &u, size_t i, const uds_reply &r, uint8_t sid)
{
    const canid &rx = u.link.rx[i];
    if (!r.got) {
        fprintf(stderr, "passthru: ");
        print_id(stderr, rx.id, rx.ext);
        fprintf(stderr, ": no response to %s (0x%02X) within %u ms\n", uds_service_name(sid), sid, u.timeout_ms);
        return false;
    }
    if (r.data[0] == UDS_NEGATIVE) {
        // A negative answer cut to two bytes has no code; 0 is shown for it, as "unknown NRC".
        uint8_t nrc = r.data.size() >= 3 ? r.data[2] : 0;
        print_id(stdout, rx.id, rx.ext);
        printf(": negative response to %s (0x%02X): %s (0x%02X)\n", uds_service_name(sid), sid, uds_nrc_name(nrc),
               nrc);
        return false;
    }
    return true;
}

std::vector<uint8_t> uds_expect(const uds_client &u, const std::vector<uint8_t> &rq, size_t min_len)
{
    std::vector<uds_reply> rs = uds_exchange(u, rq);
    // Exits with EXIT_NEGATIVE if the unit refused and EXIT_J2534 if it was silent, so a script
    // can tell the two apart.
    if (!uds_check_reply(u, 0, rs[0], rq[0]))
        finish(rs[0].got ? EXIT_NEGATIVE : EXIT_J2534);
    // Callers index into the result without further tests up to min_len, so it must cover the
    // bytes they read.
    if (rs[0].data.size() < min_len) {
        fprintf(stderr, "passthru: %s: response too short (%zu bytes)\n", uds_service_name(rq[0]),
                rs[0].data.size());
        finish(EXIT_NEGATIVE);
    }
    return rs[0].data;
}

size_t uds_request_download(const uds_client &u, uint32_t addr, uint32_t size)
{
    // dataFormatIdentifier 00, 4-byte memorySize and memoryAddress
    std::vector<uint8_t> rd(11);
    rd[0] = 0x34;
    rd[1] = 0x00;
    // The high digit is the byte count of the size, the low digit that of the address. The address
    // still goes first: 0x1000 bytes at 0x08000000 make 34 00 44 08 00 00 00 00 00 10 00.
    rd[2] = 0x44;
    put_be(&rd[3], 4, addr);
    put_be(&rd[7], 4, size);
    std::vector<uint8_t> r = uds_expect(u, rd, 2);
    // The high digit of the answer's second byte says how many length bytes follow. 74 20 01 02
    // has two, giving a block of 258 and so 256 image bytes.
    size_t lfi = r[1] >> 4;
    if (lfi < 1 || lfi > 4 || r.size() < 2 + lfi) {
        fprintf(stderr, "passthru: RequestDownload: no maxNumberOfBlockLength in the response\n");
        finish(EXIT_NEGATIVE);
    }
    size_t max_block = get_be(&r[2], lfi);
    if (max_block > ISOTP_MAX)
        max_block = ISOTP_MAX;  // what one ISO 15765 message carries
    // A block needs room for its two leading bytes and at least one image byte. A result of 0
    // would keep the loop in uds_download from advancing, and a block length below 2 would wrap
    // the subtraction.
    if (max_block < 3) {
        fprintf(stderr, "passthru: RequestDownload: block length %zu is too small\n", max_block);
        finish(EXIT_NEGATIVE);
    }
    return max_block - 2;  // SID and blockSequenceCounter count in
}

// n may be at most what uds_request_download returned, and the caller advances bsc by one per
// block.
void uds_transfer_data(const uds_client &u, uint8_t bsc, const uint8_t *p, size_t n)
{
    std::vector<uint8_t> td{0x36, bsc};
    td.insert(td.end(), p, p + n);
    std::vector<uint8_t> r = uds_expect(u, td, 2);
    // A positive answer with another counter means the two sides disagree on which block was
    // stored, so the download stops here.
    if (r[1] != bsc) {
        fprintf(stderr, "passthru: TransferData: the unit acknowledged block %u, not %u\n", r[1], bsc);
        finish(EXIT_NEGATIVE);
    }
}

// A minimum of 1 accepts a bare 77; whether a CRC follows is for the caller to test.
std::vector<uint8_t> uds_transfer_exit(const uds_client &u) { return uds_expect(u, {0x37}, 1); }
