// The test bus itself: one writer's frames reach every receiver in the order
// they were written, even when the writer moves to another CPU between two
// frames. vcan queues a frame on the backlog of the CPU that sent it. That
// backlog is mostly drained at once, but on a busy CPU the kernel leaves it to
// ksoftirqd, and a frame left there is overtaken by the next one sent from
// another CPU; tests/vm/vcan-up steers each vcan to one backlog.

#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can/raw.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"

namespace {

constexpr int FRAMES = 3000, DEAF = 100;

std::vector<int> online_cpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

void move_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

TEST(BusOrder, MigratingWriterFramesArriveInOrder)
{
    ASSERT_TRUE(bus::setup()) << "needs a private network namespace with vcan0";
    std::vector<int> cpus = online_cpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "one CPU: frames cannot overtake each other";
    int rx = bus::raw_socket("vcan0", true);
    int tx = bus::raw_socket("vcan0");
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int big = 8 << 20;  // the whole run queued at once
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0) << strerror(errno);

    // Receivers that never read make each frame's receive work long, so that
    // the kernel leaves some of it to ksoftirqd, as on a busy machine.
    std::vector<int> deaf;
    for (int i = 0; i < DEAF; i++)
        deaf.push_back(bus::raw_socket("vcan0", true));
    cpu_set_t saved;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
    for (int i = 0; i < FRAMES; i++) {
        move_to(cpus[(size_t)i % cpus.size()]);
        can_frame f{};
        f.can_id = 0x123;
        f.can_dlc = 4;
        memcpy(f.data, &i, sizeof i);
        bus::raw_send(tx, f);
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    for (int d : deaf)
        close(d);

    std::vector<can_frame> got = bus::raw_fenced(rx);
    int expected = 0;
    std::string disorder;
    for (const can_frame &f : got) {
        int seq;
        memcpy(&seq, f.data, sizeof seq);
        if (seq != expected && disorder.empty())
            disorder = "frame " + std::to_string(seq) + " arrived where " + std::to_string(expected) + " was due";
        expected = seq + 1;
    }
    EXPECT_EQ(disorder, "");
    EXPECT_EQ(got.size(), (size_t)FRAMES) << "frames lost";
    close(rx);
    close(tx);
}

}  // namespace
