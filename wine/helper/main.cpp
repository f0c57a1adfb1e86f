// talvo-wine-helper: the Linux side of the Wine bridge.
//
// Listens on 127.0.0.1 only. Each connection is one Windows process (the DLL, dll/); it must
// first present the per-user token from a file only this user can read, else it is closed.
// Each accepted connection gets a child process of its own that loads libtalvo-j2534.so.1,
// so every Windows process has its own library state, as it would with a DLL of its own.
// The child makes each call in the library and also serves the periodic messages of
// J2534-1 04.04, which the library does not have: between calls and between the slices of
// a read.
//
// Exit: 0 after SIGTERM/SIGINT (or idle, --exit-idle), 1 cannot listen or no token file,
// 2 bad usage.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper.h"
#include "session.h"
#include "token.h"

namespace {

volatile sig_atomic_t g_stop;
void on_signal(int) { g_stop = 1; }

void print_usage(FILE *f, const char *prg)
{
    fprintf(f,
            "%s - the Linux side of talvo-j2534's J2534 DLL for Wine\n\n"
            "Usage: %s [options]\n\n"
            "Options:\n"
            "  -p, --port PORT        TCP port on 127.0.0.1 (default 50534)\n"
            "  -k, --token-file FILE  the per-user token (default\n"
            "                         $XDG_CONFIG_HOME/talvo-j2534/wine-token); made when missing\n"
            "  -l, --library PATH     the J2534 library (default libtalvo-j2534.so.1)\n"
            "  --exit-idle SECS       end after SECS without a Windows process (default: never)\n"
            "  --detach               go into the background once listening\n"
            "  --make-token           only make the token file when it is missing\n"
            "  -v                     tell what it does on stderr\n"
            "  -h, --help             this help\n\n"
            "Prints \"talvo-wine-helper: listening on 127.0.0.1:PORT\" once it listens.\n",
            prg, prg);
}

}  // namespace
int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"port", required_argument, nullptr, 'p'},  {"token-file", required_argument, nullptr, 'k'},
        {"library", required_argument, nullptr, 'l'}, {"exit-idle", required_argument, nullptr, 'I'},
        {"detach", no_argument, nullptr, 'D'},      {"make-token", no_argument, nullptr, 'M'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "p:k:l:vh", longopts, nullptr)) != -1) {
        char *e;
        switch (c) {
        case 'p':
            opt.port = (int)strtol(optarg, &e, 10);
            if (*e || opt.port <= 0 || opt.port > 65535) {
                fprintf(stderr, "talvo-wine-helper: bad port %s\n", optarg);
                return 2;
            }
            break;
        case 'k': opt.token_file = optarg; break;
        case 'l': opt.library = optarg; break;
        case 'I': opt.exit_idle = atoi(optarg); break;
        case 'D': opt.detach = true; break;
        case 'M': opt.make_token = true; break;
        case 'v': opt.verbose = true; break;
        case 'h': print_usage(stdout, argv[0]); return 0;
        default: print_usage(stderr, argv[0]); return 2;
        }
    }
    if (optind != argc) {
        print_usage(stderr, argv[0]);
        return 2;
    }
    if (opt.token_file.empty())
        opt.token_file = default_token_file();
    char token[TB_TOKEN_LEN];
    if (make_token(opt.token_file) != 0 || read_token(opt.token_file, token) != 0) {
        fprintf(stderr, "talvo-wine-helper: %s: no token file of this user's that only it can read\n",
                opt.token_file.c_str());
        return 1;
    }
    if (opt.make_token)
        return 0;

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)opt.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) {
        fprintf(stderr, "talvo-wine-helper: cannot listen on 127.0.0.1:%d: %s\n", opt.port, strerror(errno));
        return 1;
    }
    if (opt.detach) {
        pid_t p = fork();
        if (p < 0)
            return 1;
        if (p > 0)
            _exit(0);
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!opt.verbose)
            dup2(null, 2);
        close(null);
    }
    struct sigaction sa_stop = {};
    sa_stop.sa_handler = on_signal;
    sigaction(SIGTERM, &sa_stop, nullptr);
    sigaction(SIGINT, &sa_stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    printf("talvo-wine-helper: listening on 127.0.0.1:%d\n", opt.port);
    fflush(stdout);

    int children = 0;
    uint64_t idle_since = now_ms();
    while (!g_stop) {
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            children--;
        if (children > 0)
            idle_since = now_ms();
        else if (opt.exit_idle > 0 && now_ms() - idle_since >= (uint64_t)opt.exit_idle * 1000)
            break;
        pollfd p = {ls, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept4(ls, (sockaddr *)&peer, &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
            close(fd);
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            serve(fd, token);
        }
        close(fd);
        if (pid > 0)
            children++;
    }
    close(ls);
    return 0;
}
