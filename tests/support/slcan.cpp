#include "slcan.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "bus.h"

namespace bus {

static int g_first_ns = -1;

void slcan_remember_first_namespace()
{
    if (g_first_ns < 0)
        g_first_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
}

static long long ms_now() { return mono_ms(); }

// slcand in the first namespace, holding the line: its pid once interface
// `tmp` exists there and has been moved into this process's namespace; -1
// and `why` on failure.
static pid_t attach_in_first_namespace(const std::string &pty, const std::string &tmp, std::string *why)
{
    pid_t pid = -1;
    pid_t self = getpid();
    std::thread t([&] {
        if (g_first_ns < 0 || setns(g_first_ns, CLONE_NEWNET) != 0) {
            *why = std::string("setns: ") + strerror(errno);
            return;
        }
        // -o open, -c close first, -s6 500 kbit/s, -F in the foreground: ours to end
        pid = fork();
        if (pid == 0) {
            execlp("slcand", "slcand", "-o", "-c", "-s6", "-F", pty.c_str(), tmp.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (pid < 0) {
            *why = "fork";
            return;
        }
        long long end = ms_now() + 5000;
        while (!if_nametoindex(tmp.c_str()) && ms_now() < end)
            usleep(2000);
        if (!if_nametoindex(tmp.c_str())) {
            *why = "slcand made no interface " + tmp;
            return;
        }
        // the main thread is still in the test's namespace
        if (sh("ip link set dev %s netns %d", tmp.c_str(), (int)self) != 0)
            *why = "cannot move " + tmp + " into the test's namespace";
    });
    t.join();
    if (!why->empty() && pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pid;
}

std::string Adapter::start(const char *name, const char *far)
{
    stop();
    if (!if_nametoindex(far) && !add_vcan(far))
        return std::string("cannot make ") + far;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return "pipe";
    std::string sim = std::string(TALVO_BUILD_DIR) + "/tests/talvo-slcan-sim";
    sim_ = fork();
    if (sim_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(sim.c_str(), sim.c_str(), "-w", far, (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    ctl_ = in[1];
    FILE *f = fdopen(out[0], "r");
    char line[128];
    if (f && fgets(line, sizeof line, f)) {
        pty_ = line;
        if (!pty_.empty() && pty_.back() == '\n')
            pty_.pop_back();
    }
    bool ready = f && fgets(line, sizeof line, f) && !strcmp(line, "ready\n");
    if (f)
        fclose(f);
    if (!ready)
        return "talvo-slcan-sim did not start (" + sim + ")";
    static int serial;
    std::string tmp = "tsl" + std::to_string(getpid() % 1000000) + "_" + std::to_string(serial++);
    std::string why;
    slcand_ = attach_in_first_namespace(pty_, tmp, &why);
    if (slcand_ < 0)
        return why;
    if (sh("ip link set dev %s name %s", tmp.c_str(), name) != 0)
        return "cannot name the interface " + std::string(name);
    return "";
}

bool Adapter::control(const char *cmd)
{
    std::string s = std::string(cmd) + "\n";
    return ctl_ >= 0 && write(ctl_, s.data(), s.size()) == (ssize_t)s.size();
}

void Adapter::stop()
{
    if (slcand_ > 0) {
        kill(slcand_, SIGTERM);  // it gives the line back to the tty: the interface goes
        waitpid(slcand_, nullptr, 0);
        slcand_ = -1;
    }
    if (ctl_ >= 0) {
        close(ctl_);  // the simulator ends at the end of its input
        ctl_ = -1;
    }
    if (sim_ > 0) {
        waitpid(sim_, nullptr, 0);
        sim_ = -1;
    }
}

bool on_slcan()
{
    const char *b = getenv("TALVO_TEST_BUS");
    return b && !strcmp(b, "slcan");
}

}  // namespace bus
