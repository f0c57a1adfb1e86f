// talvo-wine-helper: the Linux side of the Wine bridge.
//
// Listens on 127.0.0.1 only, on a port of this user's own (user_port()). Each connection is
// one Windows process (the DLL, dll/). Before anything else it must prove that it knows the
// per-user token, and the helper proves the same to it (hello.h); the listener runs every
// pending hello itself, without blocking, so a connection that never finishes costs no
// process. A proven connection gets a child of its own that loads libtalvo-j2534.so.1, so
// every Windows process has its own library state, as it would with a DLL of its own.
//
// Bounds, against another local user:
//   MAX_PENDING connections in their hello: past that the oldest is dropped, so a flood
//     never keeps a real client out for long
//   one absolute deadline for a whole hello (TP_HELLO_MS)
//   MAX_CHILDREN children: past that a proven connection is closed
//   only children count as activity for --exit-idle
//
// Exit: 0 after SIGTERM/SIGINT (or idle, --exit-idle), 1 cannot listen or no usable token
// file, 2 bad usage.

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

#include <vector>

#include "hello.h"
#include "helper.h"
#include "session.h"
#include "token.h"

namespace {

constexpr size_t MAX_PENDING = 8;
constexpr int MAX_CHILDREN = 32;
// Then the hellos under way get their turn: a flood that never ends must not starve them.
// The kernel's queue (SOMAXCONN) holds the rest, so a client's SYN is not dropped for it.
constexpr int ACCEPTS_PER_TURN = 8;

volatile sig_atomic_t g_stop;
void on_signal(int) { g_stop = 1; }

void print_usage(FILE *f, const char *prg)
{
    fprintf(f,
            "%s - the Linux side of talvo-j2534's J2534 DLL for Wine\n\n"
            "Usage: %s [options]\n\n"
            "Options:\n"
            "  -p, --port PORT        TCP port on 127.0.0.1 (default: this user's, %d)\n"
            "  -k, --token-file FILE  the per-user token (default\n"
            "                         $XDG_CONFIG_HOME/talvo-j2534/wine-token); made when missing\n"
            "  -l, --library PATH     the J2534 library (default libtalvo-j2534.so.1)\n"
            "  --exit-idle SECS       end after SECS without a Windows process (default: never)\n"
            "  --detach               go into the background once listening\n"
            "  --make-token           only make the token file when it is missing\n"
            "  --new-token            only make a new token file in place of the old one\n"
            "  --user-port            only print this user's port\n"
            "  -v                     tell what it does on stderr\n"
            "  -h, --help             this help\n\n"
            "Prints \"talvo-wine-helper: listening on 127.0.0.1:PORT\" once it listens.\n",
            prg, prg, user_port());
}

// The hello's deadline: TP_HELLO_MS, shorter in the attacker suite's build only.
uint64_t hello_ms()
{
#ifdef TALVO_WINE_TEST_KNOBS
    if (const char *e = getenv("TALVO_WINE_HELLO_MS"))
        return strtoull(e, nullptr, 10);
#endif
    return TP_HELLO_MS;
}

// --detach: the launching shell's folder and descriptors stay with it.
void detach(int ls)
{
    pid_t p = fork();
    if (p < 0)
        _exit(1);
    if (p > 0)
        _exit(0);
    setsid();
    if (chdir("/") != 0)
        _exit(1);
    if (ls != 3) {
        dup2(ls, 3);  // the listener, close-on-exec again (dup2 drops it)
        fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!opt.verbose)
        dup2(null, 2);
    if (close_range(4, ~0u, 0) != 0)
        for (int fd = 4, n = (int)sysconf(_SC_OPEN_MAX); fd < n; fd++)
            close(fd);
}

struct listener {
    int ls;
    unsigned char key[TP_KEY];
    std::vector<hello_conn> pending;
    uint64_t accepted = 0;
    int children = 0;

    void drop(size_t i)
    {
        close(pending[i].fd);
        pending.erase(pending.begin() + (long)i);
    }

    void drop_oldest()
    {
        size_t oldest = 0;
        for (size_t i = 1; i < pending.size(); i++)
            if (pending[i].seq < pending[oldest].seq)
                oldest = i;
        say("dropped the oldest unproven connection");
        drop(oldest);
    }

    void start_child(int fd)
    {
        if (children >= MAX_CHILDREN) {
            say("a proven connection closed: %s", "32 children already");
            close(fd);
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            for (auto &c : pending)
                if (c.fd != fd)  // it may be proven while still in the list
                    close(c.fd);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // a session's calls wait
            if (hello_welcome(fd) != 0)
                _exit(0);
            serve(fd);
        }
        close(fd);
        if (pid > 0)
            children++;
    }

    // One step of c's hello; false when it is over: c proven and handed to a child, or closed.
    bool advance(hello_conn &c, uint64_t now)
    {
        hello_result r = hello_step(c, key);
        if (r == HELLO_MORE && now < c.deadline)
            return true;
        if (r == HELLO_PROVEN) {
            start_child(c.fd);
        } else {
            say(r == HELLO_MORE ? "a hello ran out of time" : "refused a connection without the token");
            close(c.fd);
        }
        return false;
    }

    void accept_some()
    {
        for (int n = 0; n < ACCEPTS_PER_TURN; n++) {
            sockaddr_in peer;
            socklen_t len = sizeof peer;
            int fd = accept4(ls, (sockaddr *)&peer, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
                close(fd);
                continue;
            }
            hello_conn c;
            c.fd = fd;
            c.seq = accepted++;
            c.deadline = now_ms() + hello_ms();
            // its hello is usually there already; only one still under way takes a place
            if (!advance(c, now_ms()))
                continue;
            if (pending.size() >= MAX_PENDING)
                drop_oldest();
            pending.push_back(c);
        }
    }

    // Until a signal, or idle for --exit-idle.
    void run()
    {
        uint64_t idle_since = now_ms();
        std::vector<pollfd> p;
        while (!g_stop) {
            while (waitpid(-1, nullptr, WNOHANG) > 0)
                children--;
            uint64_t now = now_ms();
            if (children > 0)
                idle_since = now;
            else if (opt.exit_idle > 0 && now - idle_since >= (uint64_t)opt.exit_idle * 1000)
                break;
            uint64_t wait = 200;  // children are reaped at least this often
            for (auto &c : pending)
                if (c.deadline <= now)
                    wait = 0;
                else if (c.deadline - now < wait)
                    wait = c.deadline - now;
            p.assign(1, pollfd{ls, POLLIN, 0});
            for (auto &c : pending)
                p.push_back(pollfd{c.fd, POLLIN, 0});
            size_t polled = pending.size();
            if (poll(p.data(), p.size(), (int)wait) < 0 && errno != EINTR)
                continue;
            // the hellos under way first, then new connections
            now = now_ms();
            for (size_t i = polled; i-- > 0;)
                if ((p[i + 1].revents || pending[i].deadline <= now) && !advance(pending[i], now))
                    pending.erase(pending.begin() + (long)i);
            if (p[0].revents & POLLIN)
                accept_some();
        }
    }
};

}  // namespace
int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"port", required_argument, nullptr, 'p'},  {"token-file", required_argument, nullptr, 'k'},
        {"library", required_argument, nullptr, 'l'}, {"exit-idle", required_argument, nullptr, 'I'},
        {"detach", no_argument, nullptr, 'D'},      {"make-token", no_argument, nullptr, 'M'},
        {"new-token", no_argument, nullptr, 'N'},   {"user-port", no_argument, nullptr, 'U'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    bool new_token = false;
    int c;
    opt.port = user_port();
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
        case 'N': new_token = true; break;
        case 'U': printf("%d\n", user_port()); return 0;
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
    listener l;
    token_status ts = load_token(opt.token_file, new_token, l.key);
    if (ts != TOKEN_OK) {
        fprintf(stderr, "talvo-wine-helper: token file %s: %s\n", opt.token_file.c_str(), token_error(ts));
        return 1;
    }
    if (opt.make_token || new_token)
        return 0;

    int one = 1;
    l.ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)opt.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
    setsockopt(l.ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l.ls < 0 || bind(l.ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(l.ls, SOMAXCONN) != 0) {
        fprintf(stderr, "talvo-wine-helper: cannot listen on 127.0.0.1:%d: %s\n", opt.port, strerror(errno));
        return 1;
    }
    printf("talvo-wine-helper: listening on 127.0.0.1:%d\n", opt.port);
    fflush(stdout);
    if (opt.detach) {
        detach(l.ls);
        l.ls = 3;
    }
    struct sigaction sa_stop = {};
    sa_stop.sa_handler = on_signal;
    sigaction(SIGTERM, &sa_stop, nullptr);
    sigaction(SIGINT, &sa_stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    l.run();
    close(l.ls);
    return 0;
}
