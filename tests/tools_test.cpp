// passthru against ecu-sim, end to end on a real vcan: passthru drives only
// the J2534 library (dlopen), ecu-sim answers on the kernel's own ISO-TP.

// Then the user's examples (examples/read_vin.c and read_vin.py) as a user
// runs them, against ecu-sim.

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "channel.h"
#include "kernel_isotp.h"
#include "tools_support.h"
#include "uds.h"
#include "uds_links.h"

using tools::Result;
using tools::Sim;

namespace {

// The 17 characters ecu-sim must answer for F190. The same text is also spelled out as hex bytes
// in UdsRequestsAreDecoded and as literals in the examples' rows, so a change here has to be made
// there too.
const char VIN[] = "1TLVJ2534SM000001";

// A fatal assertion in SetUp keeps googletest from running the test body, so no test here goes on
// without a working vcan0. The Examples test is outside this fixture and makes the same check
// itself.
class Tools : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus::setup()) << "needs root on a kernel with vcan (tests/vm/run)";
    }
};

// True once every (id, mask) pass filter is registered on a raw socket, as
// /proc/net/can/rcvlist_* prints them; an empty list waits for a second
// accept-all receiver beside the test's own socket.
bool filters_registered(const std::vector<std::pair<uint32_t, uint32_t>> &filters, int timeout_ms)
{
    // Callers wait here before they send: a raw CAN socket gets no frame that passed before its
    // filter was registered, so sending too early would leave the started process waiting for a
    // frame that is gone.
    return bus::wait_rcvlist(
        [&](const std::vector<std::string> &lines) {
            // Both counts start at zero in every call, so each look at the lists is judged on its
            // own lines alone.
            size_t found = 0, accept_all = 0;
            for (auto &line : lines) {
                auto w = tools::words(line.substr(0, line.find('\n')));
                // Headings and the receivers of other protocols share these lists. Only a full row
                // whose last column is "raw" counts.
                if (w.size() < 7 || w.back() != "raw")
                    continue;
                if (w[1] == "000" && w[2] == "00000000")
                    accept_all++;
                for (auto &f : filters) {
                    char id[16], mask[16];
                    // The kernel sets bit 31 in both identifier and mask of a 29-bit filter and
                    // prints eight digits: 18DAF110:1FFFFFFF is looked for as "98daf110" and
                    // "9fffffff". An 11-bit filter such as 7E8:7FF appears as "7e8" and
                    // "000007ff". The width is chosen from the identifier's value alone.
                    if (f.first > 0x7FF) {
                        snprintf(id, sizeof id, "%08x", f.first | 0x80000000u);
                        snprintf(mask, sizeof mask, "%08x", f.second | 0x80000000u);
                    } else {
                        snprintf(id, sizeof id, "%03x", f.first);
                        snprintf(mask, sizeof mask, "%08x", f.second);
                    }
                    if (w[1] == id && w[2] == mask)
                        found++;
                }
            }
            // With no filters the test's own open raw socket already accounts for one accept-all
            // row, so a single one proves nothing about the other process.
            return filters.empty() ? accept_all >= 2 : found >= filters.size();
        },
        timeout_ms);
}

// "7E8  [4003]  62 F1 A0 ..." for the unit answering on `id`.
std::vector<uint8_t> response_of(const std::string &out, const std::string &id)
{
    // "  [" right after the identifier picks out the raw response line. "7E8: positive response
    // ..." and "7E8  F190  ..." begin with the same identifier but fail this test.
    for (auto &line : tools::lines(out))
        if (line.compare(0, id.size() + 2, id + "  ") == 0 && line.find("  [") == id.size()) {
            size_t data = line.find("]  ");
            return data == std::string::npos ? std::vector<uint8_t>{} : tools::hex_bytes(line.substr(data + 3));
        }
    // A unit without a response line gives an empty vector, so the caller's comparison with the
    // expected bytes fails and names the unit.
    return {};
}

TEST_F(Tools, ReadDidF190PrintsTheVin)
{
    Sim sim;
    // An empty ready text means ecu-sim did not come up. Stopping here shows its stderr instead of
    // a misleading timeout from passthru.
    ASSERT_NE(sim.ready, "") << sim.p.err;
    Result r = tools::passthru("uds read-did F190");
    EXPECT_EQ(r.code, 0) << r.err;
    // read-did drops the 62 F1 90 in front of the data and prints text in quotes, unlike the raw
    // requests below, which print every byte.
    EXPECT_EQ(r.out, std::string("7E8  F190  \"") + VIN + "\"\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.stop(), 0) << "ecu-sim ends cleanly on SIGTERM";
}

// Raw requests: the response line and its decoding, positive or negative with the NRC named.
TEST_F(Tools, UdsRequestsAreDecoded)
{
    struct Row {
        const char *request;
        // 0 for a positive response and also for a silence that was asked for, 5 for a negative
        // response. The absent unit after the loop gives 1.
        int code;
        // The whole of stdout. The number in brackets counts all response bytes: [20] is 62 F1 90
        // and the 17 characters of the VIN.
        const char *out;
    } rows[] = {
        {"22 F1 90", 0,
         "7E8  [20]  62 F1 90 31 54 4C 56 4A 32 35 33 34 53 4D 30 30 30 30 30 31\n"
         "7E8: positive response to ReadDataByIdentifier (0x22)\n"},
        {"22F186", 0, "7E8  [4]  62 F1 86 01\n7E8: positive response to ReadDataByIdentifier (0x22)\n"},
        {"31 01 02 03", 5, "7E8: negative response to RoutineControl (0x31): serviceNotSupported (0x11)\n"},
        {"22 12 34", 5, "7E8: negative response to ReadDataByIdentifier (0x22): requestOutOfRange (0x31)\n"},
        {"10", 5,
         "7E8: negative response to DiagnosticSessionControl (0x10): "
         "incorrectMessageLengthOrInvalidFormat (0x13)\n"},
        {"10 7F", 5, "7E8: negative response to DiagnosticSessionControl (0x10): subFunctionNotSupported (0x12)\n"},
        {"36 01 00", 5, "7E8: negative response to TransferData (0x36): requestSequenceError (0x24)\n"},
        {"34 00 44 00 00 00 00 00 00 01 00", 5,
         "7E8: negative response to RequestDownload (0x34): serviceNotSupportedInActiveSession (0x7F)\n"},
        {"3E 00", 0, "7E8  [2]  7E 00\n7E8: positive response to TesterPresent (0x3E)\n"},
        {"3E 80", 0, ""},  // suppressPosRspMsgIndicationBit: silence is the answer
    };
    // All rows talk to one ecu-sim, so its session carries over from row to row. No row enters
    // another session, which is why F186 reads 01 and RequestDownload is refused with 0x7F. A row
    // that changes the session would have to come after these.
    Sim sim;
    ASSERT_NE(sim.ready, "") << sim.p.err;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        Result r = tools::passthru(std::string("uds -t 7E0 -r 7E8 ") + row.request);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
    }
    // a unit that is not there: no answer within -T
    Result r = tools::passthru("uds -T 300 -t 7E3 22 F1 90");
    // No -r is given here, yet the message names 7EB: the response identifier is taken as the
    // request's plus 8.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "passthru: 7EB: no response to ReadDataByIdentifier (0x22) within 300 ms\n");
    EXPECT_EQ(sim.stop(), 0);
}

// The long DID whole, whatever block size, separation time, padding and delay the unit uses.
TEST_F(Tools, LongDidArrivesWholeUnderEveryUnitSetting)
{
    struct Row {
        const char *sim;
        const char *passthru;
    } rows[] = {
        {"", ""},
        {"-p", "-p"},
        {"-b 1", ""},
        {"-b 8 -s 2 -p", "-p"},
        {"-s 0xF5", ""},
        {"-d 300", ""},
    };
    // The data alone, 4000 bytes for unit 1. The response on the bus is three bytes longer, for 62
    // and the DID.
    const std::vector<uint8_t> want = tools::long_did(1);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("ecu-sim ") + row.sim + ", passthru " + row.passthru);
        // The settings are ecu-sim's command line, so each row needs a process of its own.
        Sim sim(row.sim);
        ASSERT_NE(sim.ready, "") << sim.p.err;
        Result r = tools::passthru(std::string("uds ") + row.passthru + " read-did F1A0");
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string head = "7E8  F1A0  [4000]  ";
        // This must be fatal: if the output were shorter than the heading, the substr in the next
        // check would throw.
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out.substr(0, 80);
        EXPECT_EQ(tools::hex_bytes(r.out.substr(head.size())), want);
        EXPECT_EQ(sim.stop(), 0);
    }
}

// A random 20 KiB image: passthru's CRC-32 of the file, the one the unit
// reports in 77, and the one ecu-sim prints are one value; the output to a
// pipe is plain lines, one per tenth.
TEST_F(Tools, DownloadGivesEqualCrcsAndPlainLines)
{
    std::random_device rd;
    unsigned seed = rd();
    // The image differs in each run. A failure prints the seed, and mt19937 gives the same bytes
    // again from it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::string image(20 * 1024, '\0');
    for (auto &c : image)
        c = (char)(gen() & 0xFF);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tools_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/image.bin";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    // Closing flushes the stdio buffer. Until then the tail of the image may be missing from the
    // file passthru is about to read.
    fclose(f);

    // 0x402 is 1026: the service byte and the block counter take two, which leaves 1024.
    Sim sim("-l 0x402");  // blocks of 1024 data bytes: 20 TransferData requests
    ASSERT_NE(sim.ready, "") << sim.p.err;
    Result r = tools::passthru("uds download --file " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The line is awaited while ecu-sim still runs, before SIGTERM ends it.
    std::string unit_line = sim.wait_line("download complete");
    EXPECT_EQ(sim.stop(), 0);
    // Removed before the checks below, since a failing ASSERT returns from the test at once.
    unlink(file.c_str());
    rmdir(dir);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nCRC-32: image ([0-9A-F]{8}), unit ([0-9A-F]{8}): equal\n")))
        << r.out;
    // The word "equal" is only passthru's own verdict, so the digits are compared here as well.
    EXPECT_EQ(m[1], m[2]);
    std::smatch u;
    ASSERT_TRUE(std::regex_search(unit_line, u, std::regex("20480 bytes at 0x00000000, CRC-32 ([0-9A-F]{8})$")))
        << unit_line;
    EXPECT_EQ(u[1], m[1]) << "ecu-sim's own CRC-32 of what it received";

    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress bar into a pipe";
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    const std::regex progress("download: +([0-9]+)%  ([0-9]+)/20480 bytes  [0-9]+ B/s  [0-9]+% of bus limit");
    // Every line that is not progress must match one of these in full, so a new kind of output
    // line needs its pattern added here.
    const std::regex other("download: 20480 bytes to 0x00000000 in blocks of 1024|"
                           "download: 20480 bytes in [0-9.]+ s, [0-9]+ B/s, [0-9]+% of the 31532 B/s a "
                           "500000 bit/s bus carries|"
                           "CRC-32: .*");
    // Starting at -1 lets a first line in tenth 0 through, while last_done starting at 0 means a
    // progress line with no bytes done fails.
    int last = -1, last_tenth = -1, steps = 0;
    unsigned long last_done = 0;
    for (auto &line : tools::lines(r.out)) {
        std::smatch p;
        if (std::regex_match(line, p, progress)) {
            int pct = std::stoi(p[1]);
            unsigned long done = std::stoul(p[2]);
            // 10% and 15% are both in tenth 1, so printing both would fail.
            EXPECT_GT(pct / 10, last_tenth) << "one line per tenth: " << line;
            EXPECT_GT(done, last_done) << line;
            // The percentage is the whole-number quotient. One block of 1024 is exactly 5%, so
            // after three blocks 3072 * 100 / 20480 gives 15.
            EXPECT_EQ((unsigned long)pct, done * 100 / 20480) << line;
            last = pct;
            last_tenth = pct / 10;
            last_done = done;
            steps++;
        } else {
            EXPECT_TRUE(std::regex_match(line, other)) << "not a plain line: " << line;
        }
    }
    EXPECT_EQ(last, 100);
    // The tenth rises with each line and ends at 10, so there can be at most eleven lines. Ten
    // allows for one tenth being left out, such as tenth 0.
    EXPECT_GE(steps, 10);
}

// A table of pass-filter sets and frames: dump prints exactly the frames that pass, in order.
TEST_F(Tools, DumpWithFiltersShowsExactlyThePassingFrames)
{
    struct Row {
        // A frame passes when its identifier and the filter's agree in all mask bits and both are
        // of the same width; one matching filter is enough. 7E8:7F8 lets 7E8 to 7EF through, so
        // 7EA passes and 7F0 does not. 18DAF110 in 29 bits lets neither 110 nor 00000110 pass.
        std::vector<std::pair<uint32_t, uint32_t>> filters;
        // Three identifier digits make an 11-bit frame, eight a 29-bit one, whatever the value.
        std::vector<const char *> frames;
        // Its size is also the -n given to dump, which ends after that many frames. A frame
        // wrongly let through ahead of the last expected one takes a place in the count and so
        // changes the output.
        std::vector<const char *> shown;
    } rows[] = {
        {{{0x7E8, 0x7FF}},
         {"7E0#01", "7E8#0362F190", "7E9#02", "12345678#03", "7E8#"},
         {"  vcan0  7E8   [4]  03 62 F1 90", "  vcan0  7E8   [0]"}},
        {{{0x7E8, 0x7F8}},
         {"7E7#01", "7E8#11", "7F0#33", "7EF#22", "7EA#4142434445464748"},
         {"  vcan0  7E8   [1]  11", "  vcan0  7EF   [1]  22", "  vcan0  7EA   [8]  41 42 43 44 45 46 47 48"}},
        {{{0x100, 0x700}, {0x7DF, 0x7FF}},
         {"123#01", "223#02", "7DF#0201", "1FF#03", "7DE#04"},
         {"  vcan0  123   [1]  01", "  vcan0  7DF   [2]  02 01", "  vcan0  1FF   [1]  03"}},
        {{{0x18DAF110, 0x1FFFFFFF}},
         {"18DAF111#BB", "110#CC", "18DAF110#AA", "00000110#DD", "18DAF110#"},
         {"  vcan0  18DAF110   [1]  AA", "  vcan0  18DAF110   [0]"}},
        {{},
         {"001#", "7FF#FF", "1FFFFFFF#0102"},
         {"  vcan0  001   [0]", "  vcan0  7FF   [1]  FF", "  vcan0  1FFFFFFF   [2]  01 02"}},
    };
    bus::Fd peer(bus::raw_socket());
    ASSERT_GE(peer, 0);
    for (const Row &row : rows) {
        std::string args = "-i vcan0 dump -n " + std::to_string(row.shown.size());
        for (auto &f : row.filters) {
            char b[40];
            // 0x7E8 with mask 0x7FF becomes " -f 7E8:7FF".
            snprintf(b, sizeof b, " -f %X:%X", f.first, f.second);
            args += b;
        }
        SCOPED_TRACE(args);
        // Started in the background, because the frames have to be sent while dump is listening.
        tools::Proc dump;
        std::vector<std::string> argv{tools::passthru_exe()};
        for (auto &w : tools::words(args))
            argv.push_back(w);
        ASSERT_TRUE(dump.start(argv));
        ASSERT_TRUE(filters_registered(row.filters, 20000)) << "dump never set its filters";
        for (const char *fr : row.frames)
            bus::raw_send(peer, fr);
        EXPECT_EQ(dump.wait(20000), 0) << dump.err;
        std::string want;
        for (const char *s : row.shown)
            want += std::string(s) + "\n";
        EXPECT_EQ(dump.out, want);
    }
}

// -t puts the record's Timestamp (ms) in front, as candump -t does.
TEST_F(Tools, DumpTimestampsAreTheRecordsMilliseconds)
{
    // Besides sending, this socket is one of the two accept-all receivers that
    // filters_registered({}) waits for, so it must be open before that call.
    bus::Fd peer(bus::raw_socket());
    ASSERT_GE(peer, 0);
    tools::Proc dump;
    ASSERT_TRUE(dump.start({tools::passthru_exe(), "dump", "-t", "-n", "2"}));
    ASSERT_TRUE(filters_registered({}, 20000));
    bus::raw_send(peer, "123#01");
    usleep(300 * 1000);
    bus::raw_send(peer, "124#02");
    EXPECT_EQ(dump.wait(20000), 0) << dump.err;
    auto l = tools::lines(dump.out);
    ASSERT_EQ(l.size(), 2u) << dump.out;
    // no -i: the interface column shows that PassThruOpen was given no name
    std::regex re(R"( \(([0-9]+)\.([0-9]{3})\)  -  12[34]   \[1\]  0[12])");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(l[0], a, re)) << l[0];
    ASSERT_TRUE(std::regex_match(l[1], b, re)) << l[1];
    // Both parts are joined into milliseconds: "(12.045)" gives 12 * 1000 + 45 = 12045. This holds
    // because the pattern demands exactly three decimals.
    long long ta = std::stoll(a[1]) * 1000 + std::stoll(a[2]), tb = std::stoll(b[1]) * 1000 + std::stoll(b[2]);
    // The frames are sent at least 300 ms apart. The lower bound leaves 50 ms for jitter in the
    // timestamps, the upper one only catches a wrong unit or scale on a slow machine.
    EXPECT_GE(tb - ta, 250);
    EXPECT_LT(tb - ta, 5000);
}

// send works through its arguments in order. The frames cover both identifier widths, dots between
// data bytes, no data, a full eight bytes and a remote frame.
TEST_F(Tools, SendPutsTheFramesOnTheBus)
{
    // Opened before passthru runs, since a raw socket sees only frames sent after it is bound.
    bus::Fd peer(bus::raw_socket());
    ASSERT_GE(peer, 0);
    // 00000100 would fit in 11 bits, but its eight digits make it a 29-bit frame, and it must come
    // back from the bus with all eight.
    Result r = tools::passthru("send 123#DEADBEEF 12345678#11.22 7FF# 00000100#0102030405060708 7E0#R");
    EXPECT_EQ(r.out, "");
    std::vector<std::string> got;
    for (auto &f : bus::raw_fenced(peer))
        got.push_back(bus::frame_text(f));
    // a J2534 record carries the remote flag in the identifier's bit 30,
    // which the library refuses: the frames before it are sent
    EXPECT_EQ(got, (std::vector<std::string>{"123#DEADBEEF", "12345678#1122", "7FF#", "00000100#0102030405060708"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("passthru: 4 of 5 frames sent\npassthru: PassThruWriteMsgs: ERR_INVALID_MSG (10): ") +
                         T_ID_LONG + "\n");
    // 1234 has four digits, neither of the two widths. All arguments are checked before the first
    // is sent, so the valid frame in front stays off the bus too, and the exit code is 2 for bad
    // usage instead of 1 for a failed call.
    Result bad = tools::passthru("send 123#DEADBEEF 1234#00");
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bus::raw_fenced(peer).size(), 0u) << "nothing sent when one frame is malformed";
}

// Both directions of isotp against the kernel's ISO-TP socket.
TEST_F(Tools, IsotpSendAndRecvMeetTheKernelsIsotp)
{
    std::string hex;
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); i++) {
        // Cut to a byte, this sequence repeats only after 256 steps, so a lost, doubled or swapped
        // segment shows up in the comparison.
        payload[i] = (uint8_t)(i * 13 + 5);
        char b[4];
        snprintf(b, sizeof b, "%02X", payload[i]);
        hex += b;
    }
    // The kernel socket plays the unit: it receives on 7E0 and sends on 7E8, the mirror of
    // passthru's -t and -r. It must be open before passthru sends, because 300 bytes need several
    // frames and the sender waits for flow control after the first.
    bus::Fd k(kisotp::open(0x7E0, 0x7E8, kisotp::Options{2, 1, true}));
    ASSERT_GE(k, 0);

    Result r = tools::passthru("isotp send -t 7E0 -r 7E8 -p " + hex);
    EXPECT_EQ(r.code, 0) << r.err;
    uint8_t buf[4096];
    ssize_t n = kisotp::recv(k, buf, sizeof buf, 2000);
    ASSERT_EQ(n, (ssize_t)payload.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), payload);

    tools::Proc recv;
    ASSERT_TRUE(recv.start({tools::passthru_exe(), "isotp", "recv", "-t", "7E0", "-r", "7E8", "-T", "10000"}));
    // Without this wait the kernel's first frame could go out before passthru listens. No flow
    // control would come back and the transfer would fail.
    ASSERT_TRUE(filters_registered({{0x7E8, 0x7FF}}, 20000));
    ASSERT_TRUE(kisotp::send(k, payload.data(), payload.size()));
    EXPECT_EQ(recv.wait(20000), 0) << recv.err;
    // 12 is the length of "7E8  [300]  ", and the payload's hex starts right behind it.
    ASSERT_EQ(recv.out.compare(0, 12, "7E8  [300]  "), 0) << recv.out.substr(0, 40);
    EXPECT_EQ(tools::hex_bytes(recv.out.substr(12)), payload);
}

// One functional request, two units, long answers at the same moment: both
// arrive whole, each with its own unit's content.
TEST_F(Tools, FunctionalRequestGivesBothUnitsAnswersUncorrupted)
{
    struct Row {
        const char *sim, *passthru, *request;
    } rows[] = {
        {"--second", "", "22 F1 A0"},
        {"--second -p -b 4", "-p", "22 F1 A0"},
        {"--second", "", "22 F1 90"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.sim) + " / " + row.passthru + " / " + row.request);
        Sim sim(row.sim);
        ASSERT_NE(sim.ready, "") << sim.p.err;
        // 7DF is the functional address both units listen to. Each -r names one unit whose answer
        // is awaited.
        Result r = tools::passthru(std::string("uds -t 7DF -r 7E8 -r 7E9 ") + row.passthru + " " + row.request);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (int unit = 1; unit <= 2; unit++) {
            // The response repeats the DID after 62, so the row's request decides both the third
            // byte and the data expected behind it.
            std::vector<uint8_t> want{0x62, 0xF1, (uint8_t)(strstr(row.request, "A0") ? 0xA0 : 0x90)};
            if (want[2] == 0xA0) {
                // The content depends on the unit number, so segments mixed up between the two
                // answers cannot go unnoticed. The VIN is the same for both units.
                auto d = tools::long_did(unit);
                want.insert(want.end(), d.begin(), d.end());
            } else {
                want.insert(want.end(), VIN, VIN + 17);
            }
            std::string id = unit == 1 ? "7E8" : "7E9";
            // Looked up by identifier, so it does not matter which unit's answer is printed first.
            EXPECT_EQ(response_of(r.out, id), want) << id;
            EXPECT_NE(r.out.find(id + ": positive response to ReadDataByIdentifier (0x22)\n"), std::string::npos);
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

// A library that cannot be loaded, one that lacks a function, and J2534
// failures: one clear line on stderr and an exit code of its own.
TEST_F(Tools, FailuresGiveOneClearLineAndTheirExitCode)
{
    std::string stub = tools::build_path("tools/libpassthru_stub.so");
    // A file that exists but is no shared library, so loading fails for another reason than in the
    // row with the missing path.
    std::string manpage = tools::source_path("tools/passthru/passthru.1");
    struct Row {
        std::string args;
        // 3 when the library cannot be loaded, 4 when it lacks a function, 1 when a J2534 call
        // fails, 2 for bad usage. The 8192 hex digits make 4096 bytes, one more than ISO 15765 can
        // carry.
        int code;
        std::string err;  // a regex for the whole of stderr
    } rows[] = {
        {"--lib /nonexistent/libj2534.so info", 3,
         "passthru: cannot load the J2534 library /nonexistent/libj2534.so: .*No such file or directory\n"},
        {"--lib " + manpage + " info", 3, "passthru: cannot load the J2534 library " + manpage + ": .*\n"},
        {"--lib " + stub + " info", 4, "passthru: .*libpassthru_stub.so: the library has no function PassThruIoctl\n"},
        {"-i nosuch0 info", 1,
         "passthru: PassThruOpen: ERR_DEVICE_NOT_CONNECTED \\(8\\): " + tools::regex_quote(T_NO_IF) + "\n"},
        {"-b 12345 dump", 1,
         "passthru: PassThruConnect: ERR_INVALID_BAUDRATE \\(25\\): " + tools::regex_quote(T_BAUDRATE) + "\n"},
        {"isotp send -t 7E0 -r 7E8 " + std::string(8192, 'A'), 2,
         "passthru: 4096 bytes: ISO 15765 carries at most 4095\n"},
        {"frobnicate", 2, "passthru: unknown command 'frobnicate'\nTry 'passthru --help'.\n"},
    };
    for (const Row &row : rows) {
        // Shortened, because one row's arguments hold 8192 digits of payload.
        SCOPED_TRACE(row.args.substr(0, 120));
        Result r = tools::passthru(row.args);
        EXPECT_EQ(r.code, row.code) << r.err;
        // regex_match has to cover all of stderr and "." does not match a newline, so a second
        // line of output fails the row.
        EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// What info reports: the interface PassThruOpen was given (no exported
// function tells which one the library took when given none), the version
// strings, the library loaded.
TEST_F(Tools, InfoShowsTheInterfaceGivenAndVersions)
{
    struct Row {
        const char *args, *interface;
    } rows[] = {
        {"info", "none named (the library takes the first CAN interface)"},
        {"-i vcan0 info", "vcan0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        Result r = tools::passthru(row.args);
        EXPECT_EQ(r.code, 0) << r.err;
        // The text is compared as it stands, so the loaded path is expected with its "tools/.."
        // part left in.
        EXPECT_EQ(r.out, std::string("interface: ") + row.interface + "\n" +
                             "firmware:  socketcan\n"
                             "library:   talvo-j2534 1.0\n"
                             "API:       04.04\n"
                             "loaded:    " +
                             tools::build_path("tools/../libtalvo-j2534.so.1") + "\n");
    }
}

// The tools' UDS client over the library's ISO 15765 and over the kernel's:
// a whole download, a refusal with its code, and a silent unit each come back
// as the value that says so, in the words passthru prints.
TEST_F(Tools, UdsClientGivesEachOutcomeAsAValueOverBothStacks)
{
    // One ecu-sim serves both stacks in turn, so each round has to leave it in the session it
    // started in.
    Sim sim("-l 0x402");  // blocks of 1024 image bytes
    ASSERT_NE(sim.ready, "") << sim.p.err;
    // With blocks of 1024 this takes three requests: 1024, 1024 and 952 bytes. The last one covers
    // a partly filled block.
    std::vector<uint8_t> image = bus::payload(3000, 0x31);
    const uint32_t T = 300;  // for the silent unit; ecu-sim answers at once
    struct Stack {
        const char *name;
        // the link to the unit on 7E0/7E8, or with `silent` to 7E5, where none answers
        std::function<void(bool silent, const std::function<void(uds_transport &)> &)> with;
    };
    const Stack stacks[] = {
        {"library",
         [](bool silent, const std::function<void(uds_transport &)> &use) {
             // The channel and the link live only inside this function, which is why the checks
             // are passed in as a callback. A failing ASSERT here leaves just the lambda, and the
             // callback is then not run.
             bus::Channel lib(ISO15765);
             ASSERT_TRUE(lib.ok()) << lib.error;
             // The silent pair keeps the usual distance of 8 between request and response: 7E5 and
             // 7ED.
             ASSERT_EQ(lib.start_flow_control(silent ? 0x7ED : 0x7E8, silent ? 0x7E5 : 0x7E0), 0) << lib.error;
             bus::LibraryLink l(lib.ch, silent ? 0x7E5 : 0x7E0);
             use(l);
         }},
        {"kernel ISO-TP",
         [](bool silent, const std::function<void(uds_transport &)> &use) {
             bus::Fd s(kisotp::open(silent ? 0x7ED : 0x7E8, silent ? 0x7E5 : 0x7E0));
             ASSERT_GE(s.fd, 0) << strerror(errno);
             bus::KernelLink l(s);
             use(l);
         }},
    };
    for (const Stack &st : stacks) {
        SCOPED_TRACE(st.name);
        st.with(false, [&](uds_transport &t) {
            // A TransferData with no download begun is out of sequence, hence 0x24.
            uds_result r = uds_request(t, {0x36, 0x01, 0x00}, T);
            EXPECT_EQ(r.status, UDS_NEGATIVE);
            EXPECT_EQ(r.nrc, 0x24);
            EXPECT_EQ(uds_describe(r, T), "negative response to TransferData (0x36): requestSequenceError (0x24)");

            // The download below needs this session: in the default one ecu-sim refuses
            // RequestDownload, as UdsRequestsAreDecoded shows.
            r = uds_request(t, {0x10, 0x02}, T, 2);
            ASSERT_TRUE(r.ok()) << uds_describe(r, T);
            // A positive response carries the service plus 0x40, so 0x10 gives 0x50.
            EXPECT_EQ(r.data[0], 0x50);

            uds_download_result d = uds_download(t, T, 0x1000, image);
            ASSERT_TRUE(d.step.ok()) << uds_describe(d.step, T);
            EXPECT_EQ(d.chunk, 1024u);
            EXPECT_TRUE(d.unit_crc_given);
            EXPECT_EQ(d.unit_crc, d.image_crc);
            // The two values above could agree and both be wrong, so the image's CRC is also
            // worked out here directly.
            EXPECT_EQ(d.image_crc, crc32_update(0, image.data(), image.size()));

            // uds_download has already sent the transfer exit itself, so a second one must be
            // refused as out of sequence.
            r = uds_transfer_exit(t, T);  // the download is over
            EXPECT_EQ(uds_describe(r, T),
                      "negative response to RequestTransferExit (0x37): requestSequenceError (0x24)");
            // Back to the default session, so that the next stack begins where this one did.
            EXPECT_TRUE(uds_request(t, {0x10, 0x01}, T).ok());
        });
        char crc[16];
        snprintf(crc, sizeof crc, "%08X", crc32_update(0, image.data(), image.size()));
        EXPECT_NE(sim.wait_line("download complete").find(std::string("3000 bytes at 0x00001000, CRC-32 ") + crc),
                  std::string::npos);
        // ecu-sim is still running here. The silence comes from the address, and the wait of T
        // appears in the message as 300 ms.
        st.with(true, [&](uds_transport &t) {
            uds_result r = uds_request(t, {0x22, 0xF1, 0x90}, T);
            EXPECT_EQ(r.status, UDS_NO_RESPONSE);
            EXPECT_EQ(uds_describe(r, T), "no response to ReadDataByIdentifier (0x22) within 300 ms");
        });
    }
    EXPECT_EQ(sim.stop(), 0);
}

// ==== The examples ===========================================================================

TEST(Examples, ReadVinInCAndPythonAgainstEcuSim)
{
    // This test does not use the Tools fixture, so it has to set up the bus itself.
    ASSERT_TRUE(bus::setup()) << "needs root on a kernel with vcan (tests/vm/run)";
    const std::string c = tools::build_path("examples/read_vin");
    const std::string py = tools::source_path("examples/read_vin.py");
    // the interpreter behind "python3" (a version manager's shim costs seconds a start)
    tools::Result which = tools::run({"python3", "-c", "import sys; print(sys.executable)"});
    ASSERT_EQ(which.code, 0) << "examples/read_vin.py needs python3: " << which.err;
    const std::string python = tools::lines(which.out).at(0);
    struct Row {
        std::vector<std::string> argv;
        const char *sim;  // nullptr: no unit on the bus
        // 0 when a VIN was read, 2 when no unit answered, 1 when PassThruOpen failed. The C and
        // the Python example must agree on all three.
        int code;
        std::string out, err;
    } rows[] = {
        {{c}, "", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{c, "vcan0"}, "-p -b 1 -s 1", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{python, py, "--lib", TALVO_SO_PATH}, "", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{python, py, "--lib", TALVO_SO_PATH, "vcan0"}, "-p -d 200", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{c}, nullptr, 2, "", "read_vin: no VIN from 7E8\n"},
        {{python, py, "--lib", TALVO_SO_PATH}, nullptr, 2, "", "read_vin.py: no VIN from 7E8\n"},
        {{c, "nosuch0"}, nullptr, 1, "", "read_vin: PassThruOpen: status 8: " + std::string(T_NO_IF) + "\n"},
        {{python, py, "--lib", TALVO_SO_PATH, "nosuch0"}, nullptr, 1, "",
         "read_vin.py: PassThruOpen: status 8: " + std::string(T_NO_IF) + "\n"},
    };
    for (const Row &row : rows) {
        std::string what;
        for (auto &a : row.argv)
            what += a + " ";
        SCOPED_TRACE(what + "/ ecu-sim " + (row.sim ? row.sim : "absent"));
        // Held by pointer because some rows run with no unit at all. It goes out of scope with the
        // row, so the next one does not meet this row's unit.
        std::unique_ptr<tools::Sim> sim;
        if (row.sim) {
            sim.reset(new tools::Sim(row.sim));
            ASSERT_NE(sim->ready, "") << sim->p.err;
        }
        tools::Result r = tools::run(row.argv, 60000);
        EXPECT_EQ(r.code, row.code) << r.err;
        // Both streams are compared whole: a failure leaves stdout empty, and a success leaves
        // stderr empty.
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        if (sim) {
            EXPECT_EQ(sim->stop(), 0);
        }
    }
}

}  // namespace
