// What passthru's commands share: the J2534 library they drive, the device,
// the way out (exit codes, failures), command-line arguments, printing, and
// ISO 15765 links to units. Each command lives in a file of its own.
#ifndef TALVO_PASSTHRU_H
#define TALVO_PASSTHRU_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "core.h"
#include "j2534.h"

enum {
    EXIT_J2534 = 1,
    EXIT_USAGE = 2,
    EXIT_LIB = 3,
    EXIT_SYMBOL = 4,
    EXIT_NEGATIVE = 5,
    EXIT_FILE = 6,
    EXIT_INTERRUPTED = 130,
};

static constexpr size_t ISOTP_MAX = 4095;

// ---- passthru.cpp: the library, the device, the way out ----------------------

struct options {
    const char *ifname = nullptr;  // -i; null: PassThruOpen takes the first CAN interface
    uint32_t baud = 500000;        // -b
    const char *lib = nullptr;     // --lib
};
extern options opt;
extern j2534_api api;  // the library loaded, once device_open() has run
extern volatile sig_atomic_t g_stop;  // SIGINT or SIGTERM came

void print_usage(FILE *out);
void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
// Closes the device (and so every channel) and exits.
void finish(int code) __attribute__((noreturn));
// "passthru: PassThruReadMsgs: ERR_TIMEOUT (9): <text>", then out.
void j2534_fail(const char *fn, j2534_status st) __attribute__((noreturn));

#define CALL(fn, ...)                              \
    do {                                           \
        j2534_status st_ = api.fn(__VA_ARGS__);    \
        if (st_ != STATUS_NOERROR)                 \
            j2534_fail(#fn, st_);                  \
    } while (0)

// Loads the library and opens the device with -i. Before it, no library is needed.
void device_open();
j2534_ulong device_id();
// The file the library was loaded from.
const char *library_path();
// The interface as PassThruOpen was given it: no exported function tells
// which one the library took when it was given none.
const char *ifname_given();
j2534_ulong connect(j2534_ulong protocol);

canid id_arg(char o, const char *s);
long number_arg(char o, const char *s, long min, long max);
std::vector<uint8_t> hex_args(int argc, char **argv, int from);

void print_id(FILE *f, uint32_t id, bool ext);
// "7E8<gap>[4]  03 62 F1 90": a record's identifier, length and payload.
void print_payload(FILE *f, uint32_t id, bool ext, const char *gap, const uint8_t *p, size_t n);

// ---- link.cpp: ISO 15765 to one unit or several --------------------------------

// One ISO15765 channel per responding unit: each has its own flow-control
// filter, so the long answers of several units are reassembled side by side.
struct iso_link {
    canid tx;
    std::vector<canid> rx;
    std::vector<j2534_ulong> ch;
    bool pad = false;
};

void iso_open(iso_link *l);
void iso_write(const iso_link &l, const uint8_t *p, size_t n);
// Next message on any of the link's channels before `deadline` (mono_s()):
// the index of its unit, or -1 at the deadline.
int iso_read(const iso_link &l, PASSTHRU_MSG *m, double deadline);

// ---- one file per command ------------------------------------------------------

int cmd_info(int argc, char **argv);
int cmd_dump(int argc, char **argv);
int cmd_send(int argc, char **argv);
int cmd_isotp(int argc, char **argv);
int cmd_uds(int argc, char **argv);

#endif
