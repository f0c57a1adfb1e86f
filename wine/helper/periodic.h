// Periodic messages of J2534-1 04.04, which the library does not have: sent from a timer
// thread of their own, beside whatever the application's calls do in the library.
#ifndef TALVO_WINE_PERIODIC_H
#define TALVO_WINE_PERIODIC_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "helper.h"

class periodics {
public:
    explicit periodics(library &lib);
    ~periodics();
    // Checks the message as J2534 has it, sends it once (so the library judges it) and
    // keeps it going every `interval` ms. `text` when the status is not STATUS_NOERROR.
    j2534_status start(uint32_t ch, uint32_t protocol, const PASSTHRU_MSG &m, uint32_t interval,
                       uint32_t *id, std::string &text);
    j2534_status stop(uint32_t ch, uint32_t id, std::string &text);
    // Once it returns, no message of the channel (all: of any) is in a write or will be.
    void drop(uint32_t ch, bool all);

private:
    struct entry {
        uint32_t channel, id, interval;
        PASSTHRU_MSG msg;
        uint64_t due;  // steady clock, in us: a whole-ms clock would add up to 1 ms to each error
    };
    void run();

    library &lib_;
    std::mutex mx_;
    std::condition_variable cv_;
    std::vector<entry> list_;
    bool ending_ = false;
    bool sending_ = false;  // the timer is in a write, without the lock
    std::thread timer_;
};

#endif
