// The helper's side of the hello (hello.h).
//
// Failures, each closing the connection at once:
//   a tag other than TP_TAG_CLIENT     not our DLL (or an older one)
//   a MAC that does not match          a peer without the token: TP_REFUSAL, then closed
//   a short write of the answer        a peer that does not read
//   the deadline                       checked by the listener, not here
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "hello.h"
#include "helper.h"

namespace {

enum { WANT_CLIENT_HELLO, WANT_CLIENT_MAC };

size_t wanted(const hello_conn &c) { return c.stage == WANT_CLIENT_HELLO ? TP_CLIENT_HELLO : TP_MAC; }

int send_now(int fd, const void *p, size_t n)
{
    return send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)n ? 0 : -1;
}

// The helper's proof, answering the client's hello in c.in.
hello_result answer_hello(hello_conn &c, const unsigned char key[TP_KEY])
{
    if (memcmp(c.in, TP_TAG_CLIENT, TP_TAG) != 0)
        return HELLO_FAILED;
    memcpy(c.nc, c.in + TP_TAG, TP_NONCE);
    if (getrandom(c.ns, sizeof c.ns, 0) != (ssize_t)sizeof c.ns)
        return HELLO_FAILED;
    unsigned char out[TP_HELPER_HELLO];
    memcpy(out, TP_TAG_HELPER, TP_TAG);
    memcpy(out + TP_TAG, c.ns, TP_NONCE);
    tp_mac(key, TP_TAG_HELPER, c.nc, c.ns, out + TP_TAG + TP_NONCE);
    // 72 bytes into a fresh socket's empty send buffer: all of it or a peer gone
    if (send_now(c.fd, out, sizeof out) != 0)
        return HELLO_FAILED;
    c.stage = WANT_CLIENT_MAC;
    c.have = 0;
    return HELLO_MORE;
}

hello_result check_client(hello_conn &c, const unsigned char key[TP_KEY])
{
    unsigned char want[TP_MAC];
    tp_mac(key, TP_TAG_CLIENT, c.nc, c.ns, want);
    if (!tp_same(want, c.in, TP_MAC)) {
        send_now(c.fd, TP_REFUSAL, TP_TAG);
        return HELLO_FAILED;
    }
    return HELLO_PROVEN;
}

}  // namespace

hello_result hello_step(hello_conn &c, const unsigned char key[TP_KEY])
{
    for (;;) {
        // never more than this stage needs: what follows the hello belongs to the session
        ssize_t k = recv(c.fd, c.in + c.have, wanted(c) - c.have, MSG_DONTWAIT);
        if (k == 0)
            return HELLO_FAILED;
        if (k < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? HELLO_MORE : HELLO_FAILED;
        c.have += (size_t)k;
        if (c.have < wanted(c))
            continue;
        hello_result r = c.stage == WANT_CLIENT_HELLO ? answer_hello(c, key) : check_client(c, key);
        if (r != HELLO_MORE)
            return r;
    }
}

int hello_welcome(int fd) { return send_all(fd, TP_WELCOME, TP_TAG); }

int hello_serve_blocking(int fd, const char token[TP_TOKEN_HEX], int timeout_ms)
{
    unsigned char key[TP_KEY];
    if (tp_token_key(token, key) != 0)
        return -1;
    hello_conn c;
    c.fd = fd;
    uint64_t deadline = now_ms() + (uint64_t)timeout_ms;
    for (;;) {
        hello_result r = hello_step(c, key);
        if (r == HELLO_PROVEN)
            return hello_welcome(fd);
        if (r == HELLO_FAILED)
            return -1;
        uint64_t now = now_ms();
        if (now >= deadline)
            return -1;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(deadline - now)) < 0 && errno != EINTR)
            return -1;
    }
}
