// talvo-wine-helper's shared pieces: its options, its log, the clock and whole sends and
// receives on a socket.
#ifndef TALVO_WINE_HELPER_H
#define TALVO_WINE_HELPER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "j2534.h"
#include "bridge.h"
#include "core.h"

// The library's functions, looked up as any host application does.
using library = j2534_api;

struct options {
    int port = 0;           // user_port() unless given
    std::string token_file;
    std::string library = "libtalvo-j2534.so.1";
    int exit_idle = 0;      // seconds without a connection, 0: never
    bool detach = false;
    bool make_token = false;
    bool verbose = false;
};
extern options opt;

uint64_t now_ms();
// This user's port on 127.0.0.1: each user of the machine a helper of their own.
int user_port();
void say(const char *fmt, const char *arg = "");
int recv_all(int fd, void *p, size_t n);
int send_all(int fd, const void *p, size_t n);

#endif
