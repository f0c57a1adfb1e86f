/*
 * The DLL's side of the hello (hello.h).
 *
 * Failures:
 *   the token is not 64 hex digits               HELLO_REFUSED, nothing sent
 *   no answer within TP_HELLO_MS, or closed      HELLO_LOST (a helper that dropped us in a
 *                                                flood may take the next try)
 *   a wrong tag or MAC from the peer             HELLO_REFUSED: it does not know the token,
 *                                                and gets nothing more from us
 *   TP_REFUSAL, or anything but TP_WELCOME       HELLO_REFUSED
 */
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>
#include <ntsecapi.h>  /* RtlGenRandom (SystemFunction036, ADVAPI32) */
#else
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#endif

#include <string.h>

#include "hello.h"

#ifdef _WIN32
static unsigned long long hello_now(void) { return GetTickCount64(); }
static int fresh(unsigned char *p, unsigned n) { return RtlGenRandom(p, n) ? 0 : -1; }
/* select, not SO_RCVTIMEO: with a receive timeout set, once, every recv under Wine 8 costs
 * about ten times as much */
static int wait_readable(SOCKET s, unsigned ms)
{
    fd_set rd;
    struct timeval tv = {(long)(ms / 1000), (long)(ms % 1000) * 1000};
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    return select(0, &rd, NULL, NULL, &tv) == 1 ? 0 : -1;
}
#else
static unsigned long long hello_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000;
}
static int fresh(unsigned char *p, unsigned n) { return getrandom(p, n, 0) == (ssize_t)n ? 0 : -1; }
static int wait_readable(SOCKET s, unsigned ms)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, (int)ms) == 1 ? 0 : -1;
}
#endif

static int send_whole(SOCKET s, const unsigned char *p, int n)
{
    while (n > 0) {
        int k = send(s, (const char *)p, n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= k;
    }
    return 0;
}

/* Exactly n bytes by the deadline. */
static int recv_whole(SOCKET s, unsigned char *p, int n, unsigned long long deadline)
{
    while (n > 0) {
        unsigned long long now = hello_now();
        if (now >= deadline || wait_readable(s, (unsigned)(deadline - now)) != 0)
            return -1;
        int k = recv(s, (char *)p, n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= k;
    }
    return 0;
}

int hello_client(SOCKET s, const char token[TP_TOKEN_HEX])
{
    unsigned char key[TP_KEY], nc[TP_NONCE], out[TP_CLIENT_HELLO], in[TP_HELPER_HELLO], mac[TP_MAC];
    unsigned long long deadline = hello_now() + TP_HELLO_MS;
    int r = HELLO_REFUSED;

    if (tp_token_key(token, key) != 0)
        return HELLO_REFUSED;
    if (fresh(nc, sizeof nc) != 0)
        return HELLO_LOST;
    memcpy(out, TP_TAG_CLIENT, TP_TAG);
    memcpy(out + TP_TAG, nc, TP_NONCE);
    if (send_whole(s, out, sizeof out) != 0 || recv_whole(s, in, sizeof in, deadline) != 0) {
        r = HELLO_LOST;
        goto out;
    }
    tp_mac(key, TP_TAG_HELPER, nc, in + TP_TAG, mac);
    if (memcmp(in, TP_TAG_HELPER, TP_TAG) != 0 || !tp_same(mac, in + TP_TAG + TP_NONCE, TP_MAC))
        goto out;  /* not our helper: it gets no answer */
    tp_mac(key, TP_TAG_CLIENT, nc, in + TP_TAG, mac);
    if (send_whole(s, mac, sizeof mac) != 0 || recv_whole(s, in, TP_TAG, deadline) != 0) {
        r = HELLO_LOST;  /* e.g. a helper with all its children busy */
        goto out;
    }
    r = memcmp(in, TP_WELCOME, TP_TAG) == 0 ? 0 : HELLO_REFUSED;
out:
    memset(key, 0, sizeof key);
    return r;
}
