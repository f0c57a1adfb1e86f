/*
 * Forks the simulator with pipes on its stdin and stdout, reads the pty path it prints, and has a
 * script attach the kernel driver to that pty. The stdin pipe stays open as the command channel
 * and also keeps the simulator alive. Teardown runs the other way: driver first, then simulator.
 */
#include "slcan.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus.h"

namespace bus {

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
        // dup2 clears close-on-exec on the copies, so the simulator keeps just these two pipe
        // ends.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(sim.c_str(), sim.c_str(), "-w", far, (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    // With this write end still open here, fgets would not see end of file if the simulator died
    // early.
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
    name_ = name;
    std::string cmd = std::string(TALVO_SOURCE_DIR) + "/tests/support/slcan-attach " + pty_ + " " + name;
    FILE *p = popen(cmd.c_str(), "r");
    int pid = 0;
    bool got = p && fscanf(p, "%d", &pid) == 1;
    // The pid counts only if the script also exited with 0.
    if (p && pclose(p) == 0 && got)
        slcand_ = pid;
    return slcand_ > 0 ? "" : "cannot attach the driver: " + cmd;
}

bool Adapter::control(const char *cmd)
{
    std::string s = std::string(cmd) + "\n";
    // True means the command was written, not that the simulator has acted on it yet.
    return ctl_ >= 0 && write(ctl_, s.data(), s.size()) == (ssize_t)s.size();
}

void Adapter::stop()
{
    if (slcand_ > 0) {
        // it gives the line back to the tty, and the driver takes the interface
        // away; slcand is not our child: its interface tells when it is done
        kill(slcand_, SIGTERM);
        long long end = mono_ms() + 2000;
        while (if_nametoindex(name_.c_str()) && mono_ms() < end)
            usleep(2000);
        slcand_ = -1;
    }
    // Must precede waitpid, which has no timeout.
    if (ctl_ >= 0) {
        close(ctl_);  // the simulator ends at the end of its input
        ctl_ = -1;
    }
    if (sim_ > 0) {
        waitpid(sim_, nullptr, 0);
        sim_ = -1;
    }
}

bool echo_bus()
{
    const char *b = getenv("TALVO_TEST_BUS");
    // An unset variable gives false here and in on_slcan().
    return b && !strcmp(b, "echo");
}

bool on_slcan()
{
    const char *b = getenv("TALVO_TEST_BUS");
    return b && !strcmp(b, "slcan");
}

}  // namespace bus
