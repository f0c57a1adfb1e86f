// Link-time seams for the test build (-Wl,--wrap=...). Each hook is null by
// default, which passes the call straight to libc; a test arms a hook for the
// faults a real kernel will not produce and disarms it with seam::reset().
#ifndef TALVO_TEST_SEAM_H
#define TALVO_TEST_SEAM_H

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

extern "C" {
FILE *__real_fopen(const char *path, const char *mode);
int __real_clock_gettime(clockid_t clk, struct timespec *ts);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_recvmsg(int fd, struct msghdr *msg, int flags);
int __real_recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_sendmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags);
int __real_clock_nanosleep(clockid_t clk, int flags, const struct timespec *t, struct timespec *rem);
int __real_poll(struct pollfd *fds, nfds_t n, int timeout);
int __real_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clk, const struct timespec *t);
}

namespace seam {
extern FILE *(*fopen_hook)(const char *path, const char *mode);
extern int (*clock_gettime_hook)(clockid_t clk, struct timespec *ts);
// The library reads its frames with recvmsg (one buffer, and the kernel's
// receive time as control data), and several at once with recvmmsg. A read
// hook serves those reads too, one frame per call, with no control data: the
// library then takes the time of the read as the arrival.
extern ssize_t (*read_hook)(int fd, void *buf, size_t n);
extern ssize_t (*write_hook)(int fd, const void *buf, size_t n);
// The consecutive frames of a message without a pause go out in batches.
extern int (*sendmmsg_hook)(int fd, struct mmsghdr *msgs, unsigned int n, int flags);
extern int (*poll_hook)(struct pollfd *fds, nfds_t n, int timeout);
void reset();

// Shifts CLOCK_MONOTONIC as the library sees it, e.g. to put the 32-bit
// millisecond clock just before its wrap. Arms clock_gettime_hook; a sleep
// or a wait until a shifted time (clock_nanosleep with TIMER_ABSTIME,
// pthread_cond_clockwait) is shifted back.
void shift_clock_ms(long long offset_ms);
}  // namespace seam

#endif
