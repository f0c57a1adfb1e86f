/*
 * Stands between the code under test and libc: the linker sends each wrapped call to its __wrap_
 * function, which runs the armed hook or falls through to __real_. The hooks, the clock offset and
 * the deferred read error are globals shared by the whole process, so reset() has to run before
 * the next test. Reads of one or several messages are all served by the one read hook, and
 * absolute waits follow the clock offset.
 */
#include <errno.h>

#include "seam.h"

namespace seam {
FILE *(*fopen_hook)(const char *, const char *);
int (*clock_gettime_hook)(clockid_t, struct timespec *);
ssize_t (*read_hook)(int, void *, size_t);
ssize_t (*write_hook)(int, const void *, size_t);
int (*sendmmsg_hook)(int, struct mmsghdr *, unsigned int, int);
int (*poll_hook)(struct pollfd *, nfds_t, int);

static long long g_shift_ms;
// Zero means none is pending; there is one slot for all descriptors.
static int g_deferred_errno;  // a read error recvmmsg reports with its next call

static int shifted_clock(clockid_t clk, struct timespec *ts)
{
    int r = __real_clock_gettime(clk, ts);
    if (r == 0 && clk == CLOCK_MONOTONIC) {
        // Adding in nanoseconds lets the carry reach the seconds: 5.9 s shifted by 200 ms gives
        // 6100000000 ns, stored as 6 s and 100000000 ns.
        long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + g_shift_ms * 1000000LL;
        ts->tv_sec = ns / 1000000000LL;
        ts->tv_nsec = ns % 1000000000LL;
    }
    return r;
}

void shift_clock_ms(long long offset_ms)
{
    // A second call replaces the offset, it does not add to it.
    g_shift_ms = offset_ms;
    clock_gettime_hook = shifted_clock;
}

void reset()
{
    fopen_hook = nullptr;
    clock_gettime_hook = nullptr;
    read_hook = nullptr;
    write_hook = nullptr;
    sendmmsg_hook = nullptr;
    poll_hook = nullptr;
    g_shift_ms = 0;
    // Otherwise an error left by one test would fail the first batched read of the next.
    g_deferred_errno = 0;
}
}  // namespace seam

extern "C" {
FILE *__wrap_fopen(const char *path, const char *mode)
{
    return seam::fopen_hook ? seam::fopen_hook(path, mode) : __real_fopen(path, mode);
}
int __wrap_clock_gettime(clockid_t clk, struct timespec *ts)
{
    return seam::clock_gettime_hook ? seam::clock_gettime_hook(clk, ts) : __real_clock_gettime(clk, ts);
}
ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    return seam::read_hook ? seam::read_hook(fd, buf, n) : __real_read(fd, buf, n);
}
ssize_t __wrap_recvmsg(int fd, struct msghdr *msg, int flags)
{
    if (!seam::read_hook || msg->msg_iovlen != 1)
        return __real_recvmsg(fd, msg, flags);
    // Both are results as well as inputs: a length of zero keeps the caller from parsing its
    // untouched control buffer as a receive time.
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    return seam::read_hook(fd, msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len);
}
int __wrap_recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout)
{
    if (!seam::read_hook || n == 0 || msgs[0].msg_hdr.msg_iovlen != 1)
        return __real_recvmmsg(fd, msgs, n, flags, timeout);
    // As the kernel does: messages until the queue is empty; an error after
    // the first ends the batch and is reported by the next call.
    int &deferred = seam::g_deferred_errno;
    if (deferred) {
        errno = deferred;
        deferred = 0;
        return -1;
    }
    unsigned int i = 0;
    for (; i < n; i++) {
        ssize_t r = __wrap_recvmsg(fd, &msgs[i].msg_hdr, flags);
        if (r < 0) {
            // If the hook gives two frames and then ENETDOWN, this call returns 2 and the next
            // returns -1 with ENETDOWN without asking the hook. EAGAIN only means the queue is
            // empty, so it is dropped and the next call asks again.
            if (i && errno != EAGAIN)
                deferred = errno;
            break;
        }
        msgs[i].msg_len = (unsigned int)r;
    }
    return i ? (int)i : -1;
}
ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    return seam::write_hook ? seam::write_hook(fd, buf, n) : __real_write(fd, buf, n);
}
int __wrap_sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags)
{
    return seam::sendmmsg_hook ? seam::sendmmsg_hook(fd, msgs, n, flags) : __real_sendmmsg(fd, msgs, n, flags);
}
int __wrap_clock_nanosleep(clockid_t clk, int flags, const struct timespec *t, struct timespec *rem)
{
    // Relative sleeps need no correction, and a clock hook other than shifted_clock has no known
    // offset to take back.
    if (clk != CLOCK_MONOTONIC || !(flags & TIMER_ABSTIME) || seam::clock_gettime_hook != seam::shifted_clock)
        return __real_clock_nanosleep(clk, flags, t, rem);
    // The caller computed this deadline on the shifted clock, but the kernel compares it with the
    // real one. With a shift of 1000 ms, a deadline 50 ms ahead would otherwise sleep 1050 ms.
    long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec - seam::g_shift_ms * 1000000LL;
    struct timespec real = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return __real_clock_nanosleep(clk, flags, &real, rem);
}
// A wait on a condition until a shifted time is shifted back, as a sleep is.
int __wrap_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clk, const struct timespec *t)
{
    if (clk != CLOCK_MONOTONIC || seam::clock_gettime_hook != seam::shifted_clock)
        return __real_pthread_cond_clockwait(c, m, clk, t);
    long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec - seam::g_shift_ms * 1000000LL;
    struct timespec real = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return __real_pthread_cond_clockwait(c, m, clk, &real);
}
int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    return seam::poll_hook ? seam::poll_hook(fds, n, timeout) : __real_poll(fds, n, timeout);
}
}
