// Running the built tools (passthru, ecu-sim, the examples) as child
// processes of a test: they inherit its private network namespace and bus.
#ifndef TALVO_TEST_TOOLS_SUPPORT_H
#define TALVO_TEST_TOOLS_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus.h"
#include "core.h"

namespace tools {

inline std::string build_path(const std::string &rel) { return std::string(TALVO_BUILD_DIR) + "/" + rel; }
inline std::string source_path(const std::string &rel) { return std::string(TALVO_SOURCE_DIR) + "/" + rel; }
inline std::string passthru_exe() { return build_path("tools/passthru"); }

// Splits "a b  c" at spaces.
inline std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            i++;
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\n', i);
        if (j == std::string::npos)
            j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// A child process with its stdout and stderr on pipes.
class Proc {
  public:
    Proc() = default;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc()
    {
        if (in_fd_ >= 0)
            close(in_fd_);
        stop(SIGKILL);
    }

    // env: extra "NAME=VALUE" entries. Its stdin is /dev/null, or with
    // `with_stdin` a pipe that give_stdin() fills.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               bool with_stdin = false)
    {
        int o[2], e[2], i[2] = {-1, -1};
        if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC) || (with_stdin && pipe2(i, O_CLOEXEC)))
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            dup2(with_stdin ? i[0] : open("/dev/null", O_RDONLY), 0);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);  // the test's sockets are no business of the child's
            for (const auto &kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char *> a;
            for (const auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());  // a bare name is looked up in PATH
            fprintf(stderr, "exec %s: %s\n", a[0], strerror(errno));
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        if (with_stdin) {
            close(i[0]);
            in_fd_ = i[1];
        }
        out_fd_ = o[0];
        err_fd_ = e[0];
        fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        fcntl(err_fd_, F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }

    // Writes `text` to the child's stdin and closes it; false when not all went.
    bool give_stdin(const std::string &text)
    {
        size_t done = 0;
        while (in_fd_ >= 0 && done < text.size()) {
            ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        if (in_fd_ >= 0)
            close(in_fd_);
        in_fd_ = -1;
        return done == text.size();
    }

    // Reads what is there, waiting up to timeout_ms for more; false at EOF on both.
    bool pump(int timeout_ms)
    {
        pollfd p[2];
        int n = 0;
        if (out_fd_ >= 0)
            p[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0)
            p[n++] = {err_fd_, POLLIN, 0};
        if (n == 0)
            return false;
        if (poll(p, (nfds_t)n, timeout_ms) <= 0)
            return true;
        for (int i = 0; i < n; i++) {
            if (!p[i].revents)
                continue;
            char buf[65536];
            ssize_t r = read(p[i].fd, buf, sizeof buf);
            std::string &dst = p[i].fd == out_fd_ ? out : err;
            if (r > 0) {
                dst.append(buf, (size_t)r);
            } else if (r == 0 || errno != EAGAIN) {
                close(p[i].fd);
                (p[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
            }
        }
        return true;
    }

    // Waits until stdout holds a line containing `needle`; returns that line or "".
    std::string wait_line(const std::string &needle, int timeout_ms)
    {
        long long end = bus::mono_ms() + timeout_ms;
        for (;;) {
            size_t at = out.find(needle, scanned_);
            if (at != std::string::npos) {
                size_t b = out.rfind('\n', at);
                b = b == std::string::npos ? 0 : b + 1;
                size_t e = out.find('\n', at);
                if (e != std::string::npos) {
                    scanned_ = e + 1;
                    return out.substr(b, e - b);
                }
            }
            long long left = end - bus::mono_ms();
            if (left <= 0 || !pump((int)left))
                return "";
        }
    }

    // Waits for the exit, killing it after timeout_ms; 128 + signal if it was killed.
    int wait(int timeout_ms)
    {
        long long end = bus::mono_ms() + timeout_ms;
        while (pid_ > 0) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                while (pump(0) && (out_fd_ >= 0 || err_fd_ >= 0)) {
                }
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (bus::mono_ms() >= end) {
                kill(pid_, SIGKILL);
                end = bus::mono_ms() + 5000;
            }
            pump(20);
        }
        return code_;
    }

    int stop(int sig, int timeout_ms = 10000)
    {
        if (pid_ > 0)
            kill(pid_, sig);
        return wait(timeout_ms);
    }

    pid_t pid() const { return pid_; }

    std::string out, err;

  private:
    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    int code_ = -1;
    size_t scanned_ = 0;
};

struct Result {
    int code;
    std::string out, err;
};

// Runs argv to its end (killed after timeout_ms).
inline Result run(const std::vector<std::string> &argv, int timeout_ms = 120000,
                  const std::vector<std::string> &env = {})
{
    Proc p;
    if (!p.start(argv, env))
        return {-1, "", "cannot start " + argv[0]};
    int code = p.wait(timeout_ms);
    return {code, p.out, p.err};
}

inline Result passthru(const std::string &args, int timeout_ms = 120000)
{
    std::vector<std::string> a{passthru_exe()};
    for (auto &w : words(args))
        a.push_back(w);
    return run(a, timeout_ms);
}

// ecu-sim on the test's bus, ready once constructed; ends with SIGTERM.
class Sim {
  public:
    explicit Sim(const std::string &args = "", const std::string &exe = build_path("tools/ecu-sim"))
    {
        std::vector<std::string> a{exe, "-i", bus::ifname()};
        for (auto &w : words(args))
            a.push_back(w);
        started_ = p.start(a);
        ready = started_ ? p.wait_line("ecu-sim: ready", 20000) : "";
    }
    // Exit status after SIGTERM: 0 when it ended cleanly.
    int stop() { return p.stop(SIGTERM); }
    std::string wait_line(const std::string &needle, int timeout_ms = 20000)
    {
        return p.wait_line(needle, timeout_ms);
    }

    Proc p;
    std::string ready;

  private:
    bool started_ = false;
};

// DID F1A0 of ecu-sim unit n: byte i is (i * 7 + i / 256 + (n - 1) * 0x80) mod 256.
inline std::vector<uint8_t> long_did(int unit)
{
    std::vector<uint8_t> d(4000);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (uint8_t)(i * 7 + i / 256 + (size_t)(unit - 1) * 0x80);
    return d;
}

// "62 F1 A0 00 07" -> bytes, up to the end of the line or the first token that is not a hex byte.
inline std::vector<uint8_t> hex_bytes(const std::string &s)
{
    std::vector<uint8_t> b;
    for (auto &w : words(s.substr(0, s.find('\n')))) {
        if (w.size() != 2 || hexval(w[0]) < 0 || hexval(w[1]) < 0)
            break;
        b.push_back((uint8_t)(hexval(w[0]) << 4 | hexval(w[1])));
    }
    return b;
}

// `text` as a regular expression that matches it literally.
inline std::string regex_quote(const std::string &text)
{
    std::string r;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            r += '\\';
        r += c;
    }
    return r;
}

}  // namespace tools

#endif
