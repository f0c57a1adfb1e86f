// The receive queues (rxqueue.h).
#include <chrono>
#include <condition_variable>

#include "rxqueue.h"

namespace {
// what the queue answers itself, in the library's words for the same outcome
const char T_TIMEOUT[] = "Блок не ответил за отведённое время.";
const char T_EMPTY[] = "Буфер CAN пуст.";
const char T_GONE[] = "Канал J2534 не открыт.";
const char T_OVERFLOW[] = "Очередь приёма моста J2534 переполнилась: новые сообщения потеряны.";

constexpr uint32_t READ_BATCH = 32;
constexpr uint32_t READ_WAIT_MS = 60000;  // the library ends it early when the channel goes
}  // namespace

struct rx_channel {
    uint32_t id;
    std::mutex mx;
    std::condition_variable cv;
    std::vector<PASSTHRU_MSG> ring = std::vector<PASSTHRU_MSG>(RX_QUEUE_MSGS);
    uint32_t head = 0, count = 0;
    bool dropped = false;            // records were lost since the last read
    bool ending = false;
    j2534_status failure = 0;        // the reader's read failed: the next take reports it
    std::string failure_text;
    std::thread reader;
};

rx_queues::~rx_queues()
{
    stopping(0, true);
    finish();
}

void rx_queues::start(uint32_t ch)
{
    auto c = std::make_shared<rx_channel>();
    c->id = ch;
    c->reader = std::thread(&rx_queues::read_loop, this, c);
    std::lock_guard<std::mutex> g(mx_);
    chans_.push_back(c);
}

void rx_queues::stopping(uint32_t ch, bool all)
{
    std::lock_guard<std::mutex> g(mx_);
    for (size_t i = chans_.size(); i-- > 0;) {
        auto &c = chans_[i];
        if (!all && c->id != ch)
            continue;
        {
            std::lock_guard<std::mutex> cg(c->mx);
            c->ending = true;
        }
        c->cv.notify_all();
        ending_.push_back(std::move(c->reader));
        chans_.erase(chans_.begin() + (long)i);
    }
}

void rx_queues::finish()
{
    std::vector<std::thread> t;
    {
        std::lock_guard<std::mutex> g(mx_);
        t.swap(ending_);
    }
    for (auto &r : t)
        if (r.joinable())
            r.join();
}

std::shared_ptr<rx_channel> rx_queues::find(uint32_t ch)
{
    std::lock_guard<std::mutex> g(mx_);
    for (auto &c : chans_)
        if (c->id == ch)
            return c;
    return nullptr;
}

bool rx_queues::has(uint32_t ch)
{
    return find(ch) != nullptr;
}

void rx_queues::read_loop(std::shared_ptr<rx_channel> c)
{
    std::vector<PASSTHRU_MSG> got(READ_BATCH);
    bool more = false;
    for (;;) {
        // The library's read waits for all it is asked: one record at a time while waiting,
        // then what else has come, without a wait.
        j2534_ulong n = more ? READ_BATCH : 1;
        j2534_status st = lib_.PassThruReadMsgs(c->id, got.data(), &n, more ? 0 : READ_WAIT_MS);
        more = st == STATUS_NOERROR && n > 0;
        std::unique_lock<std::mutex> g(c->mx);
        if (c->ending || st == ERR_INVALID_CHANNEL_ID)
            return;
        for (j2534_ulong i = 0; i < n && i < READ_BATCH; i++) {
            if (c->count == RX_QUEUE_MSGS) {  // the oldest are kept
                c->dropped = true;
                continue;
            }
            c->ring[(c->head + c->count++) % RX_QUEUE_MSGS] = got[i];
        }
        if (st != STATUS_NOERROR && st != ERR_TIMEOUT && st != ERR_BUFFER_EMPTY && !c->failure) {
            char t[TB_TEXT] = "";
            lib_.PassThruGetLastError(t);
            t[TB_TEXT - 1] = 0;
            c->failure = st;
            c->failure_text = t;
        }
        g.unlock();
        c->cv.notify_all();
    }
}

j2534_status rx_queues::take(uint32_t ch, PASSTHRU_MSG *out, uint32_t want, uint32_t timeout,
                             uint32_t *got, std::string &text)
{
    auto c = find(ch);
    *got = 0;
    if (!c)
        return ERR_INVALID_CHANNEL_ID;
    if (want == 0)
        want = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::unique_lock<std::mutex> g(c->mx);
    c->cv.wait_until(g, deadline, [&] { return c->count >= want || c->ending || c->failure || c->dropped; });
    uint32_t k = c->count < want ? c->count : want;
    for (uint32_t i = 0; i < k; i++)
        out[i] = c->ring[(c->head + i) % RX_QUEUE_MSGS];
    c->head = (c->head + k) % RX_QUEUE_MSGS;
    c->count -= k;
    *got = k;
    if (c->dropped) {
        c->dropped = false;
        text = T_OVERFLOW;
        return ERR_BUFFER_OVERFLOW;
    }
    if (c->failure && k == 0) {
        j2534_status st = c->failure;
        c->failure = 0;
        text = c->failure_text;
        return st;
    }
    if (k > 0)
        return STATUS_NOERROR;
    if (c->ending) {  // disconnected under the wait
        text = T_GONE;
        return ERR_INVALID_CHANNEL_ID;
    }
    text = timeout ? T_TIMEOUT : T_EMPTY;
    return timeout ? ERR_TIMEOUT : ERR_BUFFER_EMPTY;
}

void rx_queues::clear(uint32_t ch)
{
    auto c = find(ch);
    if (!c)
        return;
    std::lock_guard<std::mutex> g(c->mx);
    c->head = c->count = 0;
    c->dropped = false;
}
