// The dispatch of one connection's requests (dispatch.h).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include "dispatch.h"
#include "helper.h"

namespace {

// The DLL has at most this many calls out at once; a peer that sends more is not it.
constexpr size_t MAX_WAITING = 256;
constexpr size_t MAX_WORKERS = 64;

struct job {
    tb_req q;
    std::vector<unsigned char> body;
};

struct pool {
    pool(int f, const handler &h) : fd(f), handle(h) {}
    int fd;
    const handler &handle;
    std::mutex mx, send_mx;
    std::condition_variable cv;
    std::deque<job> jobs;
    std::vector<std::thread> workers;
    size_t idle = 0;
    bool ending = false, broken = false;

    void work()
    {
        std::vector<unsigned char> answer;
        std::unique_lock<std::mutex> g(mx);
        for (;;) {
            idle++;
            cv.wait(g, [&] { return ending || !jobs.empty(); });
            idle--;
            if (jobs.empty())
                return;
            job j = std::move(jobs.front());
            jobs.pop_front();
            g.unlock();
            answer.clear();
            handle(j.q, j.body.data(), j.body.size(), answer);
            bool failed;
            {
                std::lock_guard<std::mutex> s(send_mx);
                failed = send_all(fd, answer.data(), answer.size()) != 0;
            }
            g.lock();
            broken |= failed;
        }
    }

    // false when the peer broke the wire
    bool add(job &&j)
    {
        std::lock_guard<std::mutex> g(mx);
        if (broken || jobs.size() >= MAX_WAITING)
            return false;
        jobs.push_back(std::move(j));
        if (idle <= jobs.size() - 1 && workers.size() < MAX_WORKERS) {
            try {
                workers.emplace_back(&pool::work, this);
            } catch (const std::system_error &) {
                // no thread to be had (the user's process limit): the job waits for a
                // worker that ends its call; with none at all the connection ends
                if (workers.empty())
                    return false;
            }
        }
        cv.notify_one();
        return true;
    }

    // The calls in progress are left to end in the library; the process ends after us.
    void end()
    {
        std::lock_guard<std::mutex> g(mx);
        ending = true;
        broken = true;
        for (auto &w : workers)
            w.detach();
    }
};

}  // namespace

void dispatch(int fd, const handler &handle)
{
    pool &p = *new pool(fd, handle);  // the detached workers may outlive this call
    for (;;) {
        job j;
        // every size is bounded before anything is allocated for it
        if (recv_all(fd, &j.q, sizeof j.q) != 0 || j.q.size < sizeof j.q || j.q.size > TB_MAX_SIZE ||
            j.q.op <= TB_HELLO || j.q.op >= TB_OP_END)
            break;
        j.body.resize(j.q.size - sizeof j.q);
        if (recv_all(fd, j.body.data(), j.body.size()) != 0 || !p.add(std::move(j)))
            break;
    }
    shutdown(fd, SHUT_RDWR);
    p.end();
}
