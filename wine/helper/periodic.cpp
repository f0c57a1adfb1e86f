// Periodic messages (periodic.h).
#include <time.h>

#include <chrono>

#include "periodic.h"

namespace {
const char T_INTERVAL[] = "Период сообщения берётся от 5 до 65535 мс.";
const char T_PROTOCOL[] = "Протокол периодического сообщения не совпал с каналом.";
const char T_SINGLE_FRAME[] = "Периодическое сообщение ISO 15765 должно уместиться в один кадр.";
const char T_CAN_FRAME[] = "Периодическое сообщение CAN должно уместиться в один кадр.";
const char T_TOO_MANY[] = "На канале уже десять периодических сообщений.";
const char T_MSG_ID[] = "Такого периодического сообщения нет.";

uint64_t now_us()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

periodics::periodics(library &lib) : lib_(lib), timer_(&periodics::run, this) {}

periodics::~periodics()
{
    {
        std::lock_guard<std::mutex> g(mx_);
        ending_ = true;
    }
    cv_.notify_all();
    timer_.join();
}

j2534_status periodics::start(uint32_t ch, uint32_t protocol, const PASSTHRU_MSG &m, uint32_t interval,
                              uint32_t *id, std::string &text)
{
    if (interval < 5 || interval > 65535)
        return text = T_INTERVAL, ERR_INVALID_TIME_INTERVAL;
    if (m.ProtocolID != protocol)
        return text = T_PROTOCOL, ERR_MSG_PROTOCOL_ID;
    // four identifier bytes, then what one frame carries: 7 in an ISO 15765 single frame
    if (protocol == ISO15765 && (m.DataSize < 4 || m.DataSize > 4 + 7))
        return text = T_SINGLE_FRAME, ERR_INVALID_MSG;
    if (protocol == CAN && (m.DataSize < 4 || m.DataSize > 4 + 8))
        return text = T_CAN_FRAME, ERR_INVALID_MSG;
    {
        std::lock_guard<std::mutex> g(mx_);
        unsigned used = 0;
        for (auto &p : list_)
            used += p.channel == ch;
        if (used >= TB_MAX_PERIODIC)
            return text = T_TOO_MANY, ERR_EXCEEDED_LIMIT;
    }
    // the first one goes out now, so the library judges the message itself
    j2534_ulong one = 1;
    j2534_status st = lib_.PassThruWriteMsgs(ch, &m, &one, 0);
    if (st != STATUS_NOERROR) {
        char t[TB_TEXT] = "";
        lib_.PassThruGetLastError(t);
        t[TB_TEXT - 1] = 0;
        text = t;
        return st;
    }
    {
        std::lock_guard<std::mutex> g(mx_);
        bool taken[TB_MAX_PERIODIC + 2] = {};
        unsigned used = 0;
        for (auto &p : list_)
            if (p.channel == ch) {
                used++;
                taken[p.id] = true;
            }
        if (used >= TB_MAX_PERIODIC)  // another thread's start came first
            return text = T_TOO_MANY, ERR_EXCEEDED_LIMIT;
        for (*id = 1; taken[*id]; ++*id) {
        }
        list_.push_back({ch, *id, interval, m, now_us() + interval * 1000ull});
    }
    cv_.notify_all();
    return STATUS_NOERROR;
}

j2534_status periodics::stop(uint32_t ch, uint32_t id, std::string &text)
{
    std::lock_guard<std::mutex> g(mx_);
    for (size_t i = 0; i < list_.size(); i++)
        if (list_[i].channel == ch && list_[i].id == id) {
            list_.erase(list_.begin() + (long)i);
            return STATUS_NOERROR;
        }
    text = T_MSG_ID;
    return ERR_INVALID_MSG_ID;
}

void periodics::drop(uint32_t ch, bool all)
{
    std::unique_lock<std::mutex> g(mx_);
    cv_.wait(g, [&] { return !sending_; });  // a channel ID the library may give again
    for (size_t i = list_.size(); i-- > 0;)
        if (all || list_[i].channel == ch)
            list_.erase(list_.begin() + (long)i);
}

// Sends each message when it is due, from this thread alone; the write is made without the
// list's lock, so a start or stop never waits for the bus.
void periodics::run()
{
    std::unique_lock<std::mutex> g(mx_);
    while (!ending_) {
        uint64_t now = now_us(), next = UINT64_MAX;
        for (size_t i = 0; i < list_.size(); i++) {
            entry &p = list_[i];
            if (p.due <= now) {
                PASSTHRU_MSG m = p.msg;
                uint32_t ch = p.channel;
                uint64_t every = p.interval * 1000ull;
                p.due += every;
                if (p.due <= now)  // late by a whole interval or more: keep the rhythm, skip
                    p.due = now + every - (now - p.due) % every;
                sending_ = true;
                g.unlock();
                j2534_ulong one = 1;
                lib_.PassThruWriteMsgs(ch, &m, &one, 0);  // a failure waits for the next turn
                g.lock();
                sending_ = false;
                cv_.notify_all();
                now = now_us();
                i = (size_t)-1;  // the list may have changed meanwhile
                next = UINT64_MAX;
                continue;
            }
            if (p.due < next)
                next = p.due;
        }
        if (next == UINT64_MAX)
            cv_.wait(g);
        else
            cv_.wait_for(g, std::chrono::microseconds(next - now));
    }
}
