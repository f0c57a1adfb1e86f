// The helper's side of the hello (proof.h): each connection proves it knows the token before
// it gets a child of the listener, and the helper proves itself to it.
#ifndef TALVO_WINE_HELLO_H
#define TALVO_WINE_HELLO_H

#include <stddef.h>
#include <stdint.h>

#include "proof.h"

// One connection's hello, stepped without blocking as its bytes come.
struct hello_conn {
    int fd = -1;
    uint64_t deadline = 0;  // absolute, ms of now_ms(): the whole hello
    uint64_t seq = 0;       // order of acceptance: the oldest is dropped first
    int stage = 0;
    size_t have = 0;
    unsigned char in[TP_CLIENT_HELLO];
    unsigned char nc[TP_NONCE], ns[TP_NONCE];
};

enum hello_result { HELLO_MORE, HELLO_PROVEN, HELLO_FAILED };

// Reads what has come (never blocks) and answers. HELLO_FAILED: close the connection.
hello_result hello_step(hello_conn &c, const unsigned char key[TP_KEY]);
// After HELLO_PROVEN, once a child serves the connection: tells the DLL it is in.
int hello_welcome(int fd);
// The whole hello on a blocking fd within timeout_ms, the welcome included: for test peers
// (a fake helper) that serve one connection. 0 when the peer proved itself.
int hello_serve_blocking(int fd, const char token[TP_TOKEN_HEX], int timeout_ms);

#endif
