// The library's state and what guards it, the failure catalogue, and time.
//
// Threads: a call on a channel is counted in by find_channel and out by
// channel_leave, so PassThruDisconnect and PassThruClose wait for it to
// leave before the socket is closed: no call ever uses a closed (or reused)
// descriptor. They first make the channel's `wake` readable, which ends
// every poll of the channel at once; the calls then return
// ERR_INVALID_CHANNEL_ID. One call at a time waits in poll on a channel's
// socket for all of them and wakes the others when it has sorted what came.

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

int32_t g_open;
char g_ifname[16];
struct channel g_ch[MAX_CHANNELS];
__thread char g_error[ERROR_TEXT_SIZE];
pthread_mutex_t g_device_lock = PTHREAD_MUTEX_INITIALIZER;

// Beside each channel record, so that the record itself stays plain data.
static struct {
    pthread_mutex_t lock;
    pthread_cond_t changed;  // something a waiting call looks at has changed
    uint32_t users;          // calls inside the channel
    bool reserved;           // being connected or torn down: not free
    bool going;              // being torn down
    bool polling;            // a call waits in poll for the others
} g_sync[MAX_CHANNELS] = {
#define SYNC_INIT {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, false, false, false}
    SYNC_INIT, SYNC_INIT, SYNC_INIT, SYNC_INIT,
#undef SYNC_INIT
};
static_assert(MAX_CHANNELS == 4, "one initialiser per channel");

// Each failure's code and text, at the index of its enum err value.
static const struct {
    int code;
    const char *text;
} catalogue[] = {
#define X(name, code, text) {code, text},
    TALVO_FAILURES(X)
#undef X
};

int set_error(enum err e)
{
    // every text is far below the buffer's size
    strcpy(g_error, catalogue[e].text);
    return catalogue[e].code;
}

// ---- Channels ----------------------------------------------------------------

static int slot_of(const struct channel *ch)
{
    return (int)(ch - g_ch);
}

struct channel *find_channel(uint32_t channel_id)
{
    uint32_t i = channel_id - 1u;
    if (i < MAX_CHANNELS) {
        pthread_mutex_lock(&g_sync[i].lock);
        bool ok = g_ch[i].in_use != 0;
        if (ok)
            g_sync[i].users++;
        pthread_mutex_unlock(&g_sync[i].lock);
        if (ok)
            return &g_ch[i];
    }
    set_error(E_CHANNEL);
    return nullptr;
}

void channel_leave(struct channel *ch)
{
    int i = slot_of(ch);
    pthread_mutex_lock(&g_sync[i].lock);
    if (--g_sync[i].users == 0 && g_sync[i].going)
        pthread_cond_broadcast(&g_sync[i].changed);
    pthread_mutex_unlock(&g_sync[i].lock);
}

void channel_lock(struct channel *ch)
{
    pthread_mutex_lock(&g_sync[slot_of(ch)].lock);
}

void channel_unlock(struct channel *ch)
{
    pthread_mutex_unlock(&g_sync[slot_of(ch)].lock);
}

bool channel_going(const struct channel *ch)
{
    return g_sync[slot_of(ch)].going;
}

void channel_wait(struct channel *ch, int64_t deadline)
{
    int i = slot_of(ch);
    struct timespec at = {(time_t)(deadline / 1000), (long)(deadline % 1000) * 1000000};
    pthread_cond_clockwait(&g_sync[i].changed, &g_sync[i].lock, CLOCK_MONOTONIC, &at);
}

void channel_changed(struct channel *ch)
{
    pthread_cond_broadcast(&g_sync[slot_of(ch)].changed);
}

bool channel_poll_role(struct channel *ch)
{
    int i = slot_of(ch);
    if (g_sync[i].polling)
        return false;
    g_sync[i].polling = true;
    return true;
}

void channel_unpoll(struct channel *ch)
{
    int i = slot_of(ch);
    g_sync[i].polling = false;
    pthread_cond_broadcast(&g_sync[i].changed);
}

int channel_reserve(void)
{
    for (int i = 0; i < MAX_CHANNELS; i++) {
        pthread_mutex_lock(&g_sync[i].lock);
        bool free_slot = !g_ch[i].in_use && !g_sync[i].reserved;
        if (free_slot)
            g_sync[i].reserved = true;
        pthread_mutex_unlock(&g_sync[i].lock);
        if (free_slot)
            return i;
    }
    return -1;
}

void channel_publish(int slot)
{
    pthread_mutex_lock(&g_sync[slot].lock);
    g_ch[slot].in_use = 1;
    g_sync[slot].reserved = false;
    pthread_mutex_unlock(&g_sync[slot].lock);
}

void channel_release(int slot)
{
    pthread_mutex_lock(&g_sync[slot].lock);
    g_sync[slot].reserved = false;
    pthread_mutex_unlock(&g_sync[slot].lock);
}

bool channel_teardown(struct channel *ch)
{
    int i = slot_of(ch);
    pthread_mutex_lock(&g_sync[i].lock);
    if (!ch->in_use) {
        pthread_mutex_unlock(&g_sync[i].lock);
        return false;
    }
    ch->in_use = 0;  // no new call gets in
    g_sync[i].reserved = g_sync[i].going = true;
    eventfd_write(ch->wake, 1);
    pthread_cond_broadcast(&g_sync[i].changed);
    while (g_sync[i].users > 0)
        pthread_cond_wait(&g_sync[i].changed, &g_sync[i].lock);
    close(ch->sock);  // descriptor 0 too: a caller may have closed its stdin
    close(ch->wake);
    memset(ch, 0, sizeof *ch);
    g_sync[i].reserved = g_sync[i].going = g_sync[i].polling = false;
    pthread_mutex_unlock(&g_sync[i].lock);
    return true;
}

// ---- Time --------------------------------------------------------------------

int64_t clock_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int32_t now_ms(void)
{
    return (int32_t)(uint32_t)clock_ms();
}

int64_t mono_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The kernel stamps frames with CLOCK_REALTIME, which settimeofday and NTP
// steps move; deadlines and the receive state use CLOCK_MONOTONIC, which
// nothing steps. So a stamp is not compared with anything as it is: its age
// (wall clock now minus stamp) is counted back from the monotonic clock read
// beside it. A wall-clock step then misplaces only the frames that were
// queued across it, and no later one. An age below zero (the wall clock
// stepped back) counts as none.
int64_t stamp_to_mono_ns(const struct timespec *stamp)
{
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    int64_t now = mono_ns();
    int64_t age = ((int64_t)wall.tv_sec - stamp->tv_sec) * 1000000000 + (wall.tv_nsec - stamp->tv_nsec);
    return now - (age > 0 ? age : 0);
}
