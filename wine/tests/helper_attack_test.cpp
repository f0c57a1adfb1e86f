// talvo-wine-helper against another local user of the machine: the helper built with ASan and
// UBSan (talvo-wine-helper-check), on the loopback, with the DLL's own hello code
// (dll/hello.c, built for Linux) as the real client. Each case says what must hold.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "dll/hello.h"
}
#include "helper/hello.h"

namespace {

long long ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A program run by the test: stdout read for a line, stderr kept for sanitizer reports.
class Proc {
  public:
    ~Proc() { stop(SIGKILL); }
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC))
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            dup2(open("/dev/null", O_RDONLY), 0);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);  // the test's sockets are no business of the helper's
            for (const auto &kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char *> a;
            for (const auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        fds_[0] = o[0], fds_[1] = e[0];
        fcntl(o[0], F_SETFL, O_NONBLOCK);
        fcntl(e[0], F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }
    void pump(int timeout_ms)
    {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (poll(p, 2, timeout_ms) <= 0)
            return;
        for (int i = 0; i < 2; i++) {
            char buf[65536];
            ssize_t r = p[i].revents ? read(fds_[i], buf, sizeof buf) : -1;
            if (r > 0)
                (i ? err : out).append(buf, (size_t)r);
            else if (p[i].revents && (r == 0 || errno != EAGAIN)) {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }
    // "" when no line of stdout holds needle within timeout_ms.
    std::string wait_line(const std::string &needle, int timeout_ms)
    {
        long long end = ms() + timeout_ms;
        while (out.find(needle) == std::string::npos && ms() < end && (fds_[0] >= 0 || fds_[1] >= 0))
            pump((int)std::max(1LL, end - ms()));
        return out.find(needle) == std::string::npos ? "" : needle;
    }
    // The exit code, killed after timeout_ms (then 128 + the signal).
    int wait(int timeout_ms)
    {
        long long end = ms() + timeout_ms;
        while (pid_ > 0) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                while (fds_[0] >= 0 || fds_[1] >= 0)
                    pump(100);
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (ms() >= end) {
                kill(pid_, SIGKILL);
                end = ms() + 5000;
            }
            pump(20);
        }
        return code_;
    }
    int stop(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
        return wait(10000);
    }
    pid_t pid() const { return pid_; }
    std::string out, err;

  private:
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    int code_ = -1;
};

struct result {
    int code;
    std::string err;
};

result run(const std::vector<std::string> &argv, int timeout_ms = 10000)
{
    Proc p;
    if (!p.start(argv))
        return {-1, "cannot start"};
    int code = p.wait(timeout_ms);
    return {code, p.out + p.err};
}

// TALVO_WINE_HELPER runs the suite against another build of the helper (an older one, to
// see a case fail).
const char *const HELPER = getenv("TALVO_WINE_HELPER") ? getenv("TALVO_WINE_HELPER") : TALVO_WINE_HELPER_CHECK;
const char *const LOOP_LIB = TALVO_WINE_LOOP_LIB;
const char *const ATTACKER = TALVO_WINE_ATTACKER;


int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Exactly n bytes within timeout_ms; false on close or time-out.
bool recv_n(int s, void *p, size_t n, int timeout_ms)
{
    long long end = ms() + timeout_ms;
    char *c = (char *)p;
    while (n > 0) {
        pollfd q = {s, POLLIN, 0};
        long long left = end - ms();
        if (left <= 0 || poll(&q, 1, (int)left) != 1)
            return false;
        ssize_t k = recv(s, c, n, 0);
        if (k <= 0)
            return false;
        c += k;
        n -= (size_t)k;
    }
    return true;
}

// True when the peer closed within timeout_ms (EOF or reset), having sent nothing more.
bool closed_within(int s, int timeout_ms)
{
    char c;
    pollfd q = {s, POLLIN, 0};
    if (poll(&q, 1, timeout_ms) != 1)
        return false;
    return recv(s, &c, 1, 0) <= 0;
}

std::string random_token()
{
    unsigned char raw[32];
    EXPECT_EQ(getrandom(raw, sizeof raw, 0), (ssize_t)sizeof raw);
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    return std::string(hex, 64);
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    fchmod(fd, mode);
    close(fd);
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t p = atoi(e->d_name);
        if (p <= 0)
            continue;
        std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
        size_t paren = st.rfind(')');
        int ppid = 0;
        char state;
        if (paren != std::string::npos && sscanf(st.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid && state != 'Z')
            kids.push_back(p);
    }
    if (d)
        closedir(d);
    return kids;
}

// Socket descriptors the process holds.
int sockets_of(pid_t pid)
{
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[256];
        ssize_t k = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (k > 0 && std::string(target, (size_t)k).rfind("socket:", 0) == 0)
            n++;
    }
    if (d)
        closedir(d);
    return n;
}

bool sanitizer_report(const std::string &err)
{
    return err.find("AddressSanitizer") != std::string::npos || err.find("runtime error") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos;
}

// A folder of this user's, mode 0700, with a token in it.
class TokenDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/helper_attack_test.XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        path = dir + "/wine-token";
        token = random_token();
        put(path, token);
    }
    void TearDown() override { run({"rm", "-rf", dir}); }

    std::string dir, path, token;
};

// A running helper on that token, on a port of its own.
class Helper : public TokenDir {
  protected:
    void SetUp() override
    {
        TokenDir::SetUp();
        port = free_port();
    }
    void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
    {
        std::vector<std::string> a{HELPER, "-p", std::to_string(port), "-k", path, "-l", LOOP_LIB};
        a.insert(a.end(), extra.begin(), extra.end());
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // a child ends with _exit, by design
        ASSERT_TRUE(p.start(a, env));
        ASSERT_NE(p.wait_line("listening on 127.0.0.1:" + std::to_string(port), 10000), "") << p.err;
    }
    // Until the helper has no child (each ends with its connection).
    bool no_children(int timeout_ms = 5000)
    {
        long long end = ms() + timeout_ms;
        while (!children_of(p.pid()).empty())
            if (ms() > end)
                return false;
            else
                usleep(1000);
        return true;
    }
    void TearDown() override
    {
        if (p.pid() > 0) {
            EXPECT_EQ(p.stop(SIGTERM), 0) << p.err;
        }
        EXPECT_FALSE(sanitizer_report(p.err)) << p.err;
        TokenDir::TearDown();
    }
    // A real client's whole hello; the socket (proven) or -1.
    int proven_client(const std::string &tok, int *result = nullptr)
    {
        int s = connect_to(port);
        int r = s < 0 ? HELLO_LOST : hello_client(s, tok.c_str());
        if (result)
            *result = r;
        if (r != 0 && s >= 0) {
            close(s);
            s = -1;
        }
        return s;
    }

    int port = 0;
    Proc p;
};

// ---- the hello -------------------------------------------------------------------------

// A client speaking the hello by hand, to replay and reflect what it saw.
struct transcript {
    unsigned char client_hello[TP_CLIENT_HELLO], helper_hello[TP_HELPER_HELLO], client_mac[TP_MAC];
};

TEST_F(Helper, OnlyAClientWithTheTokenGetsAChild)
{
    start({}, {"TALVO_WINE_HELLO_MS=1000"});
    // the real client: in, with a child of its own
    int s = proven_client(token);
    ASSERT_GE(s, 0);
    EXPECT_EQ(children_of(p.pid()).size(), 1u);  // the child sent the welcome: it exists
    unsigned char key[TP_KEY];
    ASSERT_EQ(tp_token_key(token.c_str(), key), 0);
    close(s);

    // a record of a proven hello, made by hand
    transcript t;
    s = connect_to(port);
    memcpy(t.client_hello, TP_TAG_CLIENT, TP_TAG);
    getrandom(t.client_hello + TP_TAG, TP_NONCE, 0);
    ASSERT_EQ(send(s, t.client_hello, sizeof t.client_hello, 0), (ssize_t)sizeof t.client_hello);
    ASSERT_TRUE(recv_n(s, t.helper_hello, sizeof t.helper_hello, 5000));
    tp_mac(key, TP_TAG_CLIENT, t.client_hello + TP_TAG, t.helper_hello + TP_TAG, t.client_mac);
    ASSERT_EQ(send(s, t.client_mac, TP_MAC, 0), (ssize_t)TP_MAC);
    char w[TP_TAG];
    ASSERT_TRUE(recv_n(s, w, sizeof w, 5000));
    ASSERT_EQ(memcmp(w, TP_WELCOME, TP_TAG), 0);
    close(s);
    ASSERT_TRUE(no_children());

    struct attacker {
        const char *name;
        std::function<void(int)> send_hello;  // what it sends after connecting
    };
    std::string i20_hello(32, '\0');          // the old DLL's hello: a request head, then the token
    i20_hello[0] = 32 + 64, i20_hello[4] = 1, i20_hello[8] = 1;
    i20_hello += token;
    const attacker cases[] = {
        {"a client with another token",
         [&](int fd) { EXPECT_EQ(hello_client(fd, random_token().c_str()), HELLO_REFUSED); }},
        {"a replay of the proven client's bytes",
         [&](int fd) {
             send(fd, t.client_hello, sizeof t.client_hello, 0);
             unsigned char h[TP_HELPER_HELLO];
             ASSERT_TRUE(recv_n(fd, h, sizeof h, 5000));
             EXPECT_NE(memcmp(h + TP_TAG, t.helper_hello + TP_TAG, TP_NONCE), 0) << "the helper's nonce repeated";
             send(fd, t.client_mac, TP_MAC, 0);
             char no[TP_TAG];
             ASSERT_TRUE(recv_n(fd, no, sizeof no, 5000));
             EXPECT_EQ(memcmp(no, TP_REFUSAL, TP_TAG), 0);
         }},
        {"the helper's own proof reflected as the client's",
         [&](int fd) {
             unsigned char c[TP_CLIENT_HELLO], h[TP_HELPER_HELLO];
             memcpy(c, TP_TAG_CLIENT, TP_TAG);
             getrandom(c + TP_TAG, TP_NONCE, 0);
             send(fd, c, sizeof c, 0);
             ASSERT_TRUE(recv_n(fd, h, sizeof h, 5000));
             send(fd, h + TP_TAG + TP_NONCE, TP_MAC, 0);
             char no[TP_TAG];
             ASSERT_TRUE(recv_n(fd, no, sizeof no, 5000));
             EXPECT_EQ(memcmp(no, TP_REFUSAL, TP_TAG), 0);
         }},
        {"the i20 DLL's hello with the token in clear",
         [&](int fd) { send(fd, i20_hello.data(), i20_hello.size(), MSG_NOSIGNAL); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        c.send_hello(fd);
        // what must hold: it is closed (at the latest at the hello's deadline), no child behind it
        EXPECT_TRUE(closed_within(fd, 3000));
        EXPECT_EQ(children_of(p.pid()).size(), 0u);
        close(fd);
    }
}

TEST_F(Helper, ASlowHelloIsClosedAtItsDeadline)
{
    // a byte every 250 ms: each byte within any per-receive timeout, the whole far longer
    start({}, {"TALVO_WINE_HELLO_MS=1000"});
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    long long t0 = ms();
    unsigned char hello[TP_CLIENT_HELLO];
    memcpy(hello, TP_TAG_CLIENT, TP_TAG);
    bool closed = false;
    for (size_t i = 0; i < sizeof hello && !closed; i++) {
        send(s, hello + i, 1, MSG_NOSIGNAL);
        closed = closed_within(s, 250);
    }
    long long took = ms() - t0;
    // what must hold: closed at the one deadline for the whole hello, with no child
    EXPECT_TRUE(closed) << "still open after the whole hello was sent slowly";
    EXPECT_GE(took, 900);
    EXPECT_LE(took, 2500);
    EXPECT_EQ(children_of(p.pid()).size(), 0u);
    close(s);
}

TEST_F(Helper, ARealClientGetsInDuringAFlood)
{
    start();
    // another user floods the port: half its connections silent, half with a first hello
    Proc flood;
    ASSERT_TRUE(flood.start({ATTACKER, "flood", std::to_string(port)}));
    // what must hold: each real client proves itself within 2 s, trying again when dropped;
    // the helper holds at most 8 unproven connections and forks for none of them
    for (int round = 0; round < 5; round++) {
        std::string made = std::to_string(round + 1) + "000 connections made";
        ASSERT_NE(flood.wait_line(made, 20000), "") << flood.out << flood.err;
        EXPECT_EQ(children_of(p.pid()).size(), 0u);
        // the listener, the 8 hellos under way and the one just accepted, being looked at
        EXPECT_LE(sockets_of(p.pid()), 1 + 8 + 1);
        long long t0 = ms();
        int s = -1, tries = 0;
        while (s < 0 && ms() - t0 < 2000) {
            s = proven_client(token);
            tries++;
        }
        long long took = ms() - t0;
        ASSERT_GE(s, 0) << "round " << round << ": not in after 2 s, " << tries << " tries";
        EXPECT_LT(took, 2000);
        EXPECT_EQ(children_of(p.pid()).size(), 1u);
        printf("helper_attack_test: during a flood (%s) a real client was in after %lld ms, %d tries\n",
               made.c_str(), took, tries);
        close(s);
        ASSERT_TRUE(no_children());
    }
}

TEST_F(Helper, ChildrenAreBounded)
{
    start();
    // what must hold: 32 proven clients get a child each; the 33rd is closed, not served
    std::vector<int> in;
    for (int i = 0; i < 32; i++) {
        int s = proven_client(token);
        ASSERT_GE(s, 0) << "client " << i;
        in.push_back(s);
    }
    EXPECT_EQ(children_of(p.pid()).size(), 32u);
    int r = 0;
    EXPECT_LT(proven_client(token, &r), 0);
    EXPECT_EQ(r, HELLO_LOST);
    EXPECT_EQ(children_of(p.pid()).size(), 32u);
    // one leaves: a place comes free again
    close(in.back());
    in.pop_back();
    long long t0 = ms();
    int s = -1;
    while (s < 0 && ms() - t0 < 5000)
        s = proven_client(token);
    EXPECT_GE(s, 0);
    in.push_back(s);
    for (int c : in)
        close(c);
}

TEST_F(Helper, OnlyProvenClientsKeepItFromExitingIdle)
{
    start({"--exit-idle", "1"});
    // what must hold: a stream of connections that prove nothing does not keep it running
    long long t0 = ms();
    int code = -1;
    while (ms() - t0 < 5000) {
        int s = connect_to(port);
        if (s < 0)
            break;  // it has stopped listening
        send(s, "x", 1, MSG_NOSIGNAL);
        close(s);
        if (waitpid(p.pid(), nullptr, WNOHANG) != 0)
            break;
        usleep(100000);
    }
    code = p.wait(5000);
    long long took = ms() - t0;
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, 3000) << "connections that proved nothing kept it from going idle";
}

// The blocking helper-side hello that test peers (a fake helper) use, against the DLL's.
TEST_F(TokenDir, BlockingHelloServesOneConnection)
{
    struct side_case {
        const char *name;
        std::string client_token;
        bool client_speaks;
        int client_result;  // hello_client's
        int helper_result;  // hello_serve_blocking's
    };
    const side_case cases[] = {
        {"the same token", token, true, 0, 0},
        {"another token", random_token(), true, HELLO_REFUSED, -1},
        {"a client that says nothing", token, false, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int helper_result = 1;
        long long t0 = ms();
        std::thread helper([&] { helper_result = hello_serve_blocking(sv[1], token.c_str(), 500); });
        if (c.client_speaks) {
            EXPECT_EQ(hello_client(sv[0], c.client_token.c_str()), c.client_result);
        }
        if (c.client_result != 0)
            shutdown(sv[0], SHUT_RDWR);  // as the DLL closes a peer it refused
        helper.join();
        EXPECT_EQ(helper_result, c.helper_result);
        EXPECT_LT(ms() - t0, 2000);  // the silent one ends at its 500 ms
        close(sv[0]);
        close(sv[1]);
    }
}

// ---- the token file --------------------------------------------------------------------

struct token_case {
    const char *name;
    std::function<void(const std::string &dir, const std::string &path)> make;
    const char *text;  // in its stderr
};

TEST_F(TokenDir, BadTokenFilesAreRefusedAtOnce)
{
    std::string good = token;
    const token_case cases[] = {
        {"a FIFO", [](auto &, auto &p) { unlink(p.c_str()), mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"a folder", [](auto &, auto &p) { unlink(p.c_str()), mkdir(p.c_str(), 0700); }, "not a regular file"},
        {"a link to a good token",
         [&](auto &d, auto &p) { put(d + "/real", good), unlink(p.c_str()), symlink((d + "/real").c_str(), p.c_str()); },
         "not a regular file"},
        {"64 NUL bytes", [](auto &, auto &p) { put(p, std::string(64, '\0')); }, "exactly 64 hex digits"},
        {"empty, as a crash left the i20 helper's", [](auto &, auto &p) { put(p, ""); }, "exactly 64 hex digits"},
        {"63 hex digits", [&](auto &, auto &p) { put(p, good.substr(0, 63)); }, "exactly 64 hex digits"},
        {"64 hex digits and a newline", [&](auto &, auto &p) { put(p, good + "\n"); }, "exactly 64 hex digits"},
        {"a letter that is no hex digit", [&](auto &, auto &p) { put(p, "g" + good.substr(1)); },
         "exactly 64 hex digits"},
        {"readable by the group", [&](auto &, auto &p) { put(p, good, 0640); }, "readable by no one else"},
        {"writable by others", [&](auto &, auto &p) { put(p, good, 0602); }, "readable by no one else"},
        {"in a folder others may enter", [](auto &d, auto &) { chmod(d.c_str(), 0755); }, "its folder"},
        {"in a folder the group may write", [](auto &d, auto &) { chmod(d.c_str(), 0770); }, "its folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run({"rm", "-rf", dir});
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        put(path, good);
        c.make(dir, path);
        long long t0 = ms();
        // what must hold: refused with its reason, at once (a FIFO hung the i20 helper)
        result r = run({HELPER, "--make-token", "-k", path}, 5000);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_LT(ms() - t0, 4000);
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
    }
}

TEST_F(TokenDir, AnotherUsersTokenOrFolderIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to a second uid";
    const token_case cases[] = {
        {"the file another user's", [](auto &, auto &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         "must be this user's"},
        {"the folder another user's", [](auto &d, auto &) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); },
         "its folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run({"rm", "-rf", dir});
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        put(path, token);
        c.make(dir, path);
        result r = run({HELPER, "--make-token", "-k", path}, 5000);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

bool is_token(const std::string &s)
{
    unsigned char key[TP_KEY];
    return s.size() == TP_TOKEN_HEX && tp_token_key(s.data(), key) == 0;
}

TEST_F(TokenDir, AMissingTokenIsMadeWholeInA0700Folder)
{
    std::string sub = dir + "/a/b", p = sub + "/wine-token";
    result r = run({HELPER, "--make-token", "-k", p}, 5000);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(is_token(slurp(p)));
    // an existing token stays; --new-token puts another in its place, leaving nothing beside
    std::string first = slurp(p);
    ASSERT_EQ(run({HELPER, "--make-token", "-k", p}, 5000).code, 0);
    EXPECT_EQ(slurp(p), first);
    r = run({HELPER, "--new-token", "-k", p}, 5000);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string second = slurp(p);
    EXPECT_TRUE(is_token(second));
    EXPECT_NE(second, first);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(run({"ls", "-A", sub}).err, "wine-token\n");
}

TEST_F(TokenDir, TwoHelpersStartedTogetherBothSucceed)
{
    // what must hold: both make-or-read the same whole token, every time (the i20 helper
    // failed one in ten: the second read the first one's file before it was written)
    int failed = 0;
    for (int round = 0; round < 40; round++) {
        std::string p = dir + "/r" + std::to_string(round) + "/wine-token";
        Proc a, b;
        ASSERT_TRUE(a.start({HELPER, "--make-token", "-k", p}));
        ASSERT_TRUE(b.start({HELPER, "--make-token", "-k", p}));
        int ca = a.wait(10000), cb = b.wait(10000);
        if (ca != 0 || cb != 0 || !is_token(slurp(p))) {
            failed++;
            ADD_FAILURE() << "round " << round << ": " << ca << " " << cb << " " << a.err << b.err;
        }
    }
    EXPECT_EQ(failed, 0);
}

// ---- --detach --------------------------------------------------------------------------

TEST_F(Helper, DetachLeavesTheLaunchersFolderAndDescriptors)
{
    // the launcher: a shell's pipe on descriptor 5 and a folder of its own, as a Wine process
    // that starts the helper has
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the detached helper becomes ours to reap
    int leak[2], out[2];
    ASSERT_EQ(pipe(leak), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t launcher = fork();
    if (launcher == 0) {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        dup2(leak[1], 5);  // not close-on-exec
        dup2(out[1], 1);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(HELPER, HELPER, "--detach", "-p", std::to_string(port).c_str(), "-k", path.c_str(), "-l", LOOP_LIB,
              (char *)nullptr);
        _exit(127);
    }
    close(leak[1]);
    close(out[1]);
    int st;
    ASSERT_EQ(waitpid(launcher, &st, 0), launcher);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    pid_t daemon = -1;
    for (pid_t c : children_of(getpid()))
        if (slurp("/proc/" + std::to_string(c) + "/cmdline").find(path) != std::string::npos)
            daemon = c;
    ASSERT_GT(daemon, 0) << "no detached helper";
    struct reap {
        pid_t pid;
        ~reap()
        {
            int st;
            if (pid > 0 && kill(pid, SIGTERM) == 0)
                waitpid(pid, &st, 0);
        }
    } guard{daemon};
    // what must hold: the detached helper holds no copy of the launcher's pipe (EOF comes)
    EXPECT_TRUE(closed_within(leak[0], 5000)) << "the launcher's descriptor 5 reached the helper";
    close(leak[0]);
    close(out[0]);
    // ... listens, and sits in / with descriptors 0-2 and the listener only
    int s = proven_client(token);
    EXPECT_GE(s, 0);
    char cwd[256] = "";
    ssize_t k = readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    EXPECT_EQ(std::string(cwd, k > 0 ? (size_t)k : 0), "/");
    std::vector<std::string> fds;
    std::string fdd = "/proc/" + std::to_string(daemon) + "/fd";
    DIR *d = opendir(fdd.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            fds.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    char null[64] = "";
    k = readlink((fdd + "/0").c_str(), null, sizeof null - 1);
    EXPECT_EQ(std::string(null, k > 0 ? (size_t)k : 0), "/dev/null");
    close(s);
    guard.pid = -1;
    kill(daemon, SIGTERM);
    ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
