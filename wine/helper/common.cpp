// talvo-wine-helper's shared pieces (helper.h).
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "helper.h"

options opt;

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Below Linux's ephemeral ports (32768 up), so no outgoing connection holds it. Two users
// whose uids differ by a multiple of 2000 share one: the hello refuses the other's helper.
int user_port() { return 30000 + (int)(getuid() % 2000); }

void say(const char *fmt, const char *arg)
{
    if (opt.verbose) {
        fprintf(stderr, "talvo-wine-helper[%d]: ", (int)getpid());
        fprintf(stderr, fmt, arg);
        fputc('\n', stderr);
    }
}

int recv_all(int fd, void *p, size_t n)
{
    char *c = (char *)p;
    while (n > 0) {
        ssize_t k = recv(fd, c, n, 0);
        if (k <= 0) {
            if (k < 0 && errno == EINTR)
                continue;
            return -1;
        }
        c += k;
        n -= (size_t)k;
    }
    return 0;
}

int send_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) {
            if (k < 0 && errno == EINTR)
                continue;
            return -1;
        }
        c += k;
        n -= (size_t)k;
    }
    return 0;
}
