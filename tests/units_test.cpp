// Several units answering one functional request (0x7DF) at once, each a
// unit on the kernel's ISO-TP behind a flow-control filter of its own. Every
// answer comes whole, as one record from its unit's response identifier, and
// the records come in the order the answers completed on the bus; each unit
// that sends a first frame gets one flow control, at its own request
// identifier. A unit that falls silent halfway through its answer is dropped
// after N_Cr (1000 ms) and keeps no other unit's answer out; the rest of its
// message, sent after the silence, makes no record. A write that waits for
// its unit's flow control, the only call in the library, answers the other
// units' first frames meanwhile.

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "isotp_support.h"
#include "j2534.h"
#include "kernel_isotp.h"
#include "units.h"

using namespace isotp_test;

namespace {

using units::KernelUnit;
using units::Tap;

constexpr int ROUNDS = 20;
constexpr int SILENCE_MS = 1300;  // longer than N_Cr, before the silent unit sends the rest

struct Answer {
    size_t len;
    bool silent = false;  // played on a raw socket: stops after half of its consecutive frames
};

// Unit i answers from 0x7E8 + i; its request identifier, where its flow
// control goes, is 0x7E0 + i.
struct Unit {
    uint32_t req, resp;
    Answer answer;
    KernelUnit kernel;  // hears the request; answers unless silent
    Fd raw;             // the silent unit's frames, and the library's frames to it

    Unit(size_t i, const Answer &a)
        : req(0x7E0 + (uint32_t)i), resp(0x7E8 + (uint32_t)i), answer(a), kernel(req, resp),
          raw(a.silent ? units::raw_listener(req) : -1)
    {
        if (a.silent) {
            EXPECT_GE(raw, 0) << strerror(errno);
        }
    }
    bool multi_frame() const { return answer.len > 7; }
    std::string flow_control() const
    {
        char t[32];
        snprintf(t, sizeof t, "%03X#300000", req);
        return t;
    }
};

std::string frame_list(const std::vector<can_frame> &frames)
{
    return join(bus::texts(frames));
}

std::string id_list(const std::vector<uint32_t> &ids)
{
    std::string s;
    for (uint32_t id : ids) {
        char t[16];
        snprintf(t, sizeof t, "%s%03X", s.empty() ? "" : " ", id);
        s += t;
    }
    return s;
}

// The library with one flow-control filter per unit, the units, and what
// they did over the rounds.
class Chorus {
public:
    explicit Chorus(const std::vector<Answer> &answers)
    {
        for (size_t i = 0; i < answers.size(); i++) {
            units_.push_back(std::make_unique<Unit>(i, answers[i]));
            lib_.flow_control(units_.back()->resp, units_.back()->req);
        }
        tally_.resize(answers.size());
        for (const auto &u : units_)
            if (!u->answer.silent) {
                speaker_ = u.get();  // the marker comes from a unit whose message is not in progress
                break;
            }
    }

    void round(int n);
    void verdict() const;

private:
    struct Tally {
        int heard = 0;      // the unit's kernel socket received the request
        int arrived = 0;    // records from its response identifier
        int intact = 0;     // rounds in which its answer came once, whole (for a silent unit: no record)
        int fc_due = 0;     // rounds in which the library sent it exactly the flow control due
        int fc_frames = 0;  // frames the library sent to its request identifier
        int clean = 0;      // rounds in which its kernel socket reported no failed transfer
    };

    Lib lib_;
    std::vector<std::unique_ptr<Unit>> units_;
    Unit *speaker_ = nullptr;
    std::vector<Tally> tally_;
    int ended_ = 0, in_order_ = 0, overlapped_ = 0, stray_ = 0;
    std::string first_fault_;
};

void Chorus::round(int n)
{
    const size_t count = units_.size();
    const Bytes request = {0x22, 0xF1, (uint8_t)n};
    std::vector<Bytes> answer;
    for (size_t i = 0; i < count; i++)
        answer.push_back(payload(units_[i]->answer.len, (uint8_t)(0x11 * (i + 1) + 5 * n)));
    const Rec marker = {speaker_->resp, {0x7E, 0x00, (uint8_t)n}};
    int silent_at = -1;
    for (size_t i = 0; i < count; i++)
        if (units_[i]->answer.silent)
            silent_at = (int)i;
    const Unit *silent = silent_at >= 0 ? units_[silent_at].get() : nullptr;
    const Rec after_silence = {silent ? silent->resp : 0, {0x7E, 0x01, (uint8_t)n}};
    auto frame_of = [](const Rec &r) { return units::single_frame(r.first, r.second); };
    // the silent unit's answer as raw frames: [0] the first frame, [k] consecutive frame k
    std::vector<std::string> seg;
    if (silent)
        seg = segment(silent->resp, answer[silent_at], false);
    const size_t half = seg.empty() ? 0 : (seg.size() - 1) / 2;

    if (silent) {
        can_frame old;
        while (bus::raw_recv(silent->raw, &old, 0)) {
        }
    }
    std::vector<int> heard(count, 0);
    std::string peer_fault;
    Tap tap;
    std::thread peers([&] {
        for (size_t i = 0; i < count; i++) {
            Bytes got;
            heard[i] = kisotp::recv(units_[i]->kernel.hear, &got, 5000) && got == request;
        }
        // all answer at once: the kernel sends in the background
        for (size_t i = 0; i < count; i++) {
            if ((int)i == silent_at)
                bus::raw_send(silent->raw, seg[0].c_str());
            else if (!kisotp::send(units_[i]->kernel.talk, answer[i]))
                peer_fault += "unit " + id_list({units_[i]->resp}) + " could not send; ";
        }
        long long last_cf = 0;
        if (silent) {
            can_frame f;
            bool fc = false;
            while (!fc && bus::raw_recv(silent->raw, &f, 2000))
                fc = f.can_dlc > 0 && (f.data[0] & 0xF0) == 0x30;
            for (size_t k = 1; fc && k <= half; k++)
                bus::raw_send(silent->raw, seg[k].c_str());
            if (!fc)
                peer_fault += "the silent unit got no flow control; ";
            last_cf = bus::mono_ms();
        }
        for (size_t i = 0; i < count; i++)
            if ((int)i != silent_at && !kisotp::wait_sent(units_[i]->kernel.talk, 10000))
                peer_fault += "unit " + id_list({units_[i]->resp}) + " never finished; ";
        Fd raw(bus::raw_socket());
        bus::raw_send(raw, frame_of(marker));
        if (silent) {
            long long wait = last_cf + SILENCE_MS - bus::mono_ms();
            if (wait > 0)
                usleep((useconds_t)wait * 1000);
            for (size_t k = half + 1; k < seg.size(); k++)
                bus::raw_send(silent->raw, seg[k].c_str());
            bus::raw_send(raw, frame_of(after_silence));
        }
    });

    const PASSTHRU_MSG functional = bus::msg(ISO15765, units::FUNCTIONAL, request);
    uint32_t written = 0;
    int wst = lib_.write(&functional, 1, &written);
    units::Delivery d = units::read_until(lib_.ch, marker, 30000);
    units::Delivery rest;
    if (silent)
        rest = units::read_until(lib_.ch, after_silence, 30000);
    peers.join();
    bool tapped = false;
    std::vector<can_frame> wire = tap.until(frame_of(silent ? after_silence : marker), 5000, &tapped);

    std::string fault;
    if (wst != STATUS_NOERROR || written != 1)
        fault += std::string("the request: ") + j2534_status_name(wst) + "; ";
    fault += peer_fault;
    for (const std::string &f : d.faults)
        fault += f + "; ";
    for (const std::string &f : rest.faults)
        fault += f + "; ";
    if (!d.marker || (silent && !rest.marker))
        fault += "the marker never came; ";
    else
        ended_++;
    if (!tapped)
        fault += "the tap never saw the last marker; ";

    // where each answer began and ended on the bus, before the marker
    size_t marker_at = wire.size();
    for (size_t k = 0; k < wire.size(); k++)
        if (Tap::same(wire[k], frame_of(marker))) {
            marker_at = k;
            break;
        }
    std::vector<long> first(count, -1), last(count, -1);
    std::vector<size_t> frames(count, 0);
    for (size_t k = 0; k < marker_at; k++)
        for (size_t i = 0; i < count; i++)
            if (wire[k].can_id == units_[i]->resp) {
                if (first[i] < 0)
                    first[i] = (long)k;
                last[i] = (long)k;
                frames[i]++;
            }

    std::vector<uint32_t> got_ids, due_ids;
    for (const Rec &r : d.recs)
        got_ids.push_back(r.first);
    // the answers that went out whole, in the order they completed
    std::vector<size_t> by_end;
    for (size_t i = 0; i < count; i++)
        if (!units_[i]->answer.silent && frames[i] == segment(units_[i]->resp, answer[i], false).size())
            by_end.push_back(i);
    std::sort(by_end.begin(), by_end.end(), [&](size_t a, size_t b) { return last[a] < last[b]; });
    for (size_t i : by_end)
        due_ids.push_back(units_[i]->resp);
    if (got_ids == due_ids)
        in_order_++;
    else
        fault += "records from " + id_list(got_ids) + ", answers that went out whole " + id_list(due_ids) + "; ";

    bool overlap = false;
    for (size_t a = 0; a < count; a++)
        for (size_t b = a + 1; b < count; b++)
            overlap = overlap || (first[a] >= 0 && first[b] >= 0 && first[a] < last[b] && first[b] < last[a]);
    overlapped_ += overlap;

    size_t accounted = 0;
    for (size_t i = 0; i < count; i++) {
        const Unit &u = *units_[i];
        Tally &t = tally_[i];
        t.heard += heard[i];
        int from = 0, whole = 0;
        for (const Rec &r : d.recs)
            if (r.first == u.resp) {
                from++;
                whole += r.second == answer[i];
            }
        for (const Rec &r : rest.recs)
            from += r.first == u.resp;
        t.arrived += from;
        accounted += from;
        bool intact = u.answer.silent ? from == 0 : from == 1 && whole == 1;
        t.intact += intact;
        if (!intact)
            fault += std::to_string(from) + " records from " + id_list({u.resp}) + ", " + std::to_string(whole) +
                     " whole; ";
        std::vector<can_frame> to_unit;
        for (const can_frame &f : wire)
            if (f.can_id == u.req)
                to_unit.push_back(f);
        t.fc_frames += (int)to_unit.size();
        std::string due = u.multi_frame() ? u.flow_control() : "";
        bool fc_ok = frame_list(to_unit) == due;
        t.fc_due += fc_ok;
        if (!fc_ok)
            fault += "to " + id_list({u.req}) + ": [" + frame_list(to_unit) + "], due [" + due + "]; ";
        int err = u.kernel.error();
        t.clean += err == 0;
        if (err)
            fault += "unit " + id_list({u.resp}) + ": " + strerror(err) + "; ";
    }
    int strays = (int)(d.recs.size() + rest.recs.size() - accounted);
    stray_ += strays;
    if (strays)
        fault += std::to_string(strays) + " records from no unit; ";
    if (!fault.empty() && first_fault_.empty())
        first_fault_ = "round " + std::to_string(n) + ": " + fault;
}

void Chorus::verdict() const
{
    for (size_t i = 0; i < units_.size(); i++) {
        const Unit &u = *units_[i];
        const Tally &t = tally_[i];
        SCOPED_TRACE("unit " + id_list({u.resp}) + (u.answer.silent ? ", silent halfway" : "") + ", " +
                     std::to_string(u.answer.len) + " bytes");
        EXPECT_EQ(t.heard, ROUNDS) << "rounds in which the unit heard the request";
        EXPECT_EQ(t.arrived, u.answer.silent ? 0 : ROUNDS) << "records from the unit";
        EXPECT_EQ(t.intact, ROUNDS) << "rounds in which its answer came once and whole (silent: never)";
        EXPECT_EQ(t.fc_due, ROUNDS) << "rounds in which it got the flow control due to it";
        EXPECT_EQ(t.fc_frames, u.multi_frame() ? ROUNDS : 0) << "frames the library sent to " << id_list({u.req});
        EXPECT_EQ(t.clean, ROUNDS) << "rounds in which the kernel's ISO-TP reported no failed transfer";
    }
    EXPECT_EQ(ended_, ROUNDS) << "rounds that ended at the marker";
    EXPECT_EQ(in_order_, ROUNDS) << "rounds whose records came in the order the answers completed";
    EXPECT_EQ(stray_, 0) << "records from no unit";
    size_t long_answers = 0;
    for (const auto &u : units_)
        long_answers += u->multi_frame();
    if (long_answers >= 2) {
        EXPECT_GT(overlapped_, 0) << "the answers never overlapped on the bus: the row proves nothing";
    }
    EXPECT_EQ(first_fault_, "");
}

class Units : public BusTest {};

// ROUNDS rounds of one functional request answered by these units.
void play(const std::vector<Answer> &answers)
{
    Chorus chorus(answers);
    for (int n = 0; n < ROUNDS; n++)
        chorus.round(n);
    chorus.verdict();
}

TEST_F(Units, EveryAnswerComesWhole)
{
    const struct {
        const char *name;
        std::vector<Answer> answers;
    } rows[] = {
        {"two units, single frames", {{5}, {7}}},
        {"two units, 20 and 100 bytes", {{20}, {100}}},
        {"two units, 100 bytes each", {{100}, {100}}},
        {"two units, 4095 bytes each", {{4095}, {4095}}},
        {"four units, 20, 3, 100 and 4095 bytes", {{20}, {3}, {100}, {4095}}},
        {"four units, 100 bytes each", {{100}, {100}, {100}, {100}}},
        {"four units, 4095 bytes each", {{4095}, {4095}, {4095}, {4095}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        play(r.answers);
    }
}

TEST_F(Units, ASilentUnitKeepsNoOtherAnswerOut)
{
    const struct {
        const char *name;
        std::vector<Answer> answers;
    } rows[] = {
        {"two units, the first silent after 7 of its 14 consecutive frames", {{100, true}, {100}}},
        {"two units, the second silent halfway through 4095 bytes", {{20}, {4095, true}}},
        {"four units, one silent halfway", {{4095}, {100, true}, {7}, {20}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        play(r.answers);
    }
}

// The application writes a long request to unit 0x7E8, which asks it to wait
// (WAIT every 500 ms) while other units answer; the write, the only call in
// the library then, answers their first frames with their own filters' flow
// control, and the answers are read whole once the write is over.
TEST_F(Units, AWriteWaitingForFlowControlAnswersTheOthers)
{
    constexpr int WRITE_ROUNDS = 10;
    constexpr int WAIT_EVERY_MS = 500;  // inside the write's 1000 ms wait, 10 of them at most
    const struct {
        const char *name;
        std::vector<size_t> others;  // unit i + 1: request 0x7E1 + i, response 0x7E9 + i
    } rows[] = {
        {"another unit, 100 bytes", {100}},
        {"another unit, 4095 bytes", {4095}},
        {"two other units, 20 and 4095 bytes", {20, 4095}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Lib lib;
        lib.flow_control(0x7E8, 0x7E0);
        Fd first(units::raw_listener(0x7E0));  // the unit the write goes to
        ASSERT_GE(first, 0);
        std::vector<std::unique_ptr<KernelUnit>> others;
        for (size_t i = 0; i < r.others.size(); i++) {
            others.push_back(std::make_unique<KernelUnit>(0x7E1 + (uint32_t)i, 0x7E9 + (uint32_t)i));
            lib.flow_control(others.back()->resp, others.back()->req);
        }
        for (int n = 0; n < WRITE_ROUNDS; n++) {
            SCOPED_TRACE("round " + std::to_string(n));
            const Bytes request = payload(40, (uint8_t)(0x40 + n));  // a first frame and 5 consecutive frames
            std::vector<Bytes> answer;
            for (size_t i = 0; i < r.others.size(); i++)
                answer.push_back(payload(r.others[i], (uint8_t)(0x21 * (i + 1) + 7 * n)));
            const can_frame marker = units::single_frame(0x7E8, {0x7E, 0x00, (uint8_t)n});
            const can_frame cts = bus::frame("7E8#300000");
            std::string peer_fault;
            Tap tap;
            std::thread unit_side([&] {
                can_frame f;
                if (!bus::raw_recv(first, &f, 3000) || (f.data[0] & 0xF0) != 0x10) {
                    peer_fault += "no first frame from the write; ";
                    return;
                }
                Fd raw(bus::raw_socket());
                bus::raw_send(raw, "7E8#310000");
                for (size_t i = 0; i < others.size(); i++)
                    if (!kisotp::send(others[i]->talk, answer[i]))
                        peer_fault += "unit " + id_list({others[i]->resp}) + " could not send; ";
                long long last_wait = bus::mono_ms(), end = last_wait + 10000;
                for (bool done = false; !done && bus::mono_ms() < end;) {
                    done = true;
                    for (const auto &u : others)
                        done = done && kisotp::wait_sent(u->talk, 0);
                    if (!done && bus::mono_ms() - last_wait >= WAIT_EVERY_MS) {
                        bus::raw_send(raw, "7E8#310000");
                        last_wait = bus::mono_ms();
                    }
                    if (!done)
                        usleep(2000);
                }
                bus::raw_send(raw, cts);
                int cfs = 0;
                while (cfs < 5 && bus::raw_recv(first, &f, 3000))
                    cfs += (f.data[0] & 0xF0) == 0x20;
                if (cfs < 5)
                    peer_fault += "the write's consecutive frames did not all come; ";
                bus::raw_send(raw, marker);
            });
            uint32_t written = 0;
            const PASSTHRU_MSG m = bus::msg(ISO15765, 0x7E0, request);
            int st = lib.write(&m, 1, &written);
            units::Delivery d = units::read_until(lib.ch, {0x7E8, {0x7E, 0x00, (uint8_t)n}}, 30000);
            unit_side.join();
            bool tapped = false;
            std::vector<can_frame> wire = tap.until(marker, 5000, &tapped);

            EXPECT_EQ(st, STATUS_NOERROR) << last_error();
            EXPECT_EQ(written, 1u);
            EXPECT_EQ(peer_fault, "");
            EXPECT_TRUE(d.marker) << "the marker never came";
            EXPECT_TRUE(d.faults.empty()) << join(d.faults);
            ASSERT_TRUE(tapped) << "the tap never saw the marker";
            size_t cts_at = wire.size();
            for (size_t k = 0; k < wire.size() && cts_at == wire.size(); k++)
                if (Tap::same(wire[k], cts))
                    cts_at = k;
            for (size_t i = 0; i < others.size(); i++) {
                const KernelUnit &u = *others[i];
                SCOPED_TRACE("unit " + id_list({u.resp}));
                int whole = 0;
                for (const Rec &rec : d.recs)
                    whole += rec.first == u.resp && rec.second == answer[i];
                EXPECT_EQ(whole, 1) << "its answer, once and whole";
                std::vector<can_frame> to_unit, before_cts;
                for (size_t k = 0; k < wire.size(); k++)
                    if (wire[k].can_id == u.req) {
                        to_unit.push_back(wire[k]);
                        if (k < cts_at)
                            before_cts.push_back(wire[k]);
                    }
                std::string due = r.others[i] > 7 ? id_list({u.req}) + "#300000" : "";
                EXPECT_EQ(frame_list(to_unit), due) << "the library's frames to the unit";
                EXPECT_EQ(frame_list(before_cts), due) << "sent while the write waited";
                int err = u.error();
                EXPECT_EQ(err, 0) << "the unit's transfer: " << strerror(err);
            }
            EXPECT_EQ(d.recs.size(), others.size()) << "records besides the answers";
        }
    }
}

}  // namespace
