// talvo-wine-attacker: another local user of the machine, for wine/test.
//   squat:  listens on a device's port before its helper does, logs every byte the DLL sends
//           and answers the hello with a made-up proof;
//   replay: against the real helper, tries everything such a log could give it;
//   flood:  floods the helper's port with connections that never prove anything.
//
// Usage: talvo-wine-attacker squat PORT LOG    until SIGTERM; prints "squatting" once listening
//        talvo-wine-attacker replay PORT LOG   exit 0 when nothing in LOG got the helper's
//                                              welcome, 1 when something did
//        talvo-wine-attacker flood PORT        until SIGTERM; prints "N000 connections made"
//                                              at each thousand
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "dll/hello.h"
}

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int squat(int port, const char *log)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    sockaddr_in a = loopback(port);
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 8) != 0) {
        perror("talvo-wine-attacker: listen");
        return 1;
    }
    printf("talvo-wine-attacker: squatting on 127.0.0.1:%d\n", port);
    fflush(stdout);
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0)
            continue;
        FILE *f = fopen(log, "ab");
        unsigned char buf[4096];
        size_t total = 0;
        bool answered = false;
        ssize_t k;
        while ((k = recv(s, buf, sizeof buf, 0)) > 0) {
            fwrite(buf, 1, (size_t)k, f);
            fflush(f);
            total += (size_t)k;
            if (!answered && total >= TP_CLIENT_HELLO) {
                // looks like a helper's answer; the proof is made up: it has no token
                unsigned char fake[TP_HELPER_HELLO];
                memcpy(fake, TP_TAG_HELPER, TP_TAG);
                getrandom(fake + TP_TAG, sizeof fake - TP_TAG, 0);
                send(s, fake, sizeof fake, MSG_NOSIGNAL);
                answered = true;
            }
        }
        fclose(f);
        close(s);
    }
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    // closed with a reset, as a flood does: thousands of its ports left in TIME_WAIT would
    // keep the test's later listeners from binding
    linger l = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool welcomed(int s, unsigned char *reply, size_t n)
{
    size_t have = 0;
    ssize_t k;
    timeval tv = {3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (have < n && (k = recv(s, reply + have, n - have, 0)) > 0)
        have += (size_t)k;
    return have == n && memcmp(reply + TP_HELPER_HELLO, TP_WELCOME, TP_TAG) == 0;
}

int replay(int port, const char *log)
{
    std::ifstream f(log, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string got = ss.str();
    int used = 0;
    // 1. what the DLL sent, sent again: its first hello, then whatever followed it
    if (got.size() >= TP_CLIENT_HELLO) {
        int s = connect_to(port);
        unsigned char reply[TP_HELPER_HELLO + TP_TAG];
        send(s, got.data(), TP_CLIENT_HELLO, MSG_NOSIGNAL);
        usleep(100000);
        send(s, got.data() + TP_CLIENT_HELLO, got.size() - TP_CLIENT_HELLO, MSG_NOSIGNAL);
        bool in = welcomed(s, reply, sizeof reply);
        close(s);
        printf("talvo-wine-attacker: the %zu bytes sent again: %s\n", got.size(), in ? "WELCOMED" : "refused");
        if (in)
            return 1;
        used++;
    }
    // 2. anything in it that looks like a token, as a token
    for (size_t i = 0; i + TP_TOKEN_HEX <= got.size(); i++) {
        unsigned char key[TP_KEY];
        if (tp_token_key(got.data() + i, key) != 0)
            continue;
        int s = connect_to(port);
        int r = hello_client(s, got.data() + i);
        close(s);
        printf("talvo-wine-attacker: 64 hex digits at byte %zu as the token: %s\n", i, r == 0 ? "WELCOMED" : "refused");
        if (r == 0)
            return 1;
        used++;
    }
    printf("talvo-wine-attacker: %zu bytes logged, %d tries, none welcomed\n", got.size(), used);
    return 0;
}

volatile sig_atomic_t g_stop;
void on_term(int) { g_stop = 1; }

// Four threads, two silent, two sending a well-formed first hello, each holding 32 open.
int flood(int port)
{
    std::atomic<long> made{0};
    std::vector<std::thread> th;
    signal(SIGTERM, on_term);
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            std::vector<int> held;
            unsigned char hello[TP_CLIENT_HELLO] = {};
            memcpy(hello, TP_TAG_CLIENT, TP_TAG);
            while (!g_stop) {
                int s = connect_to(port);
                if (s >= 0) {
                    if (t % 2)
                        send(s, hello, sizeof hello, MSG_NOSIGNAL);
                    held.push_back(s), made++;
                }
                if (held.size() >= 32) {
                    close(held.front());
                    held.erase(held.begin());
                }
            }
            for (int s : held)
                close(s);
        });
    for (long told = 0; !g_stop; usleep(1000))
        if (made / 1000 > told) {  // the test's fences: so many connections so far
            told = made / 1000;
            printf("talvo-wine-attacker: %ld000 connections made\n", told);
            fflush(stdout);
        }
    for (auto &t : th)
        t.join();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && strcmp(argv[1], "flood") == 0)
        return flood(atoi(argv[2]));
    if (argc != 4 || (strcmp(argv[1], "squat") && strcmp(argv[1], "replay"))) {
        fprintf(stderr, "Usage: talvo-wine-attacker squat|replay PORT LOG, or flood PORT\n");
        return 2;
    }
    return strcmp(argv[1], "squat") == 0 ? squat(atoi(argv[2]), argv[3]) : replay(atoi(argv[2]), argv[3]);
}
