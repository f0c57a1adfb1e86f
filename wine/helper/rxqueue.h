// The receive queue of each channel: as a device's firmware does, the helper keeps a read
// going on every channel between the application's calls, so a unit's first frame gets its
// flow control at once, and PassThruReadMsgs takes from this queue.
#ifndef TALVO_WINE_RXQUEUE_H
#define TALVO_WINE_RXQUEUE_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"

#define RX_QUEUE_MSGS 512u  // J2534 devices hold at least a few hundred

struct rx_channel;

class rx_queues {
public:
    explicit rx_queues(library &lib) : lib_(lib) {}
    ~rx_queues();
    // After PassThruConnect: the channel's reader starts.
    void start(uint32_t ch);
    // Before PassThruDisconnect (all: PassThruClose): its reader ends once its read does,
    // which the library ends when the channel goes; finish() then waits for that.
    void stopping(uint32_t ch, bool all);
    void finish();
    bool has(uint32_t ch);
    // Up to `want` records (0 taken as 1) within `timeout` ms, as the library's read ends:
    // all, or at the deadline some (STATUS_NOERROR) or none (ERR_TIMEOUT, or
    // ERR_BUFFER_EMPTY for Timeout 0); ERR_BUFFER_OVERFLOW once after the queue dropped
    // records. *got is set; `text` when the status is not STATUS_NOERROR.
    j2534_status take(uint32_t ch, PASSTHRU_MSG *out, uint32_t want, uint32_t timeout, uint32_t *got,
                      std::string &text);
    // CLEAR_RX_BUFFER: the queue with the socket's (the library's call is the caller's).
    void clear(uint32_t ch);

private:
    std::shared_ptr<rx_channel> find(uint32_t ch);
    void read_loop(std::shared_ptr<rx_channel> c);

    library &lib_;
    std::mutex mx_;
    std::vector<std::shared_ptr<rx_channel>> chans_;
    std::vector<std::thread> ending_;
};

#endif
