// The tools' shared core, in the manner of can-utils' lib.c: the frame
// notation everyone knows, hex, CRC-32, J2534 records, a J2534 library loaded
// with dlopen, and sockets of the kernel's own ISO-TP (CAN_ISOTP). passthru,
// ecu-sim, the tests and the benchmarks take these from here; none of them
// parses or prints a frame by itself.
//
// Plain functions over struct can_frame, PASSTHRU_MSG and caller buffers: no
// state, no output.
#ifndef TALVO_TOOLS_CORE_H
#define TALVO_TOOLS_CORE_H

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "j2534.h"

// ---- Hex ---------------------------------------------------------------------

// The value of one hex digit, or -1.
int hexval(char c);

// Appends the bytes of "22F190", "22 F1 90" or "22.F1.90": blanks, tabs, line
// ends and dots may stand between bytes. False on any other character or on
// an odd digit; the bytes before it stay appended.
bool parse_hex(const char *s, std::vector<uint8_t> *out);

// "DE AD BE EF": two digits a byte, one space between.
std::string hex_string(const uint8_t *p, size_t n);

// Big-endian unsigned integer of n (at most 4) bytes, and back.
uint32_t get_be(const uint8_t *p, size_t n);
void put_be(uint8_t *p, size_t n, uint32_t v);

// crc32_update(): CRC-32, shared with the Windows test program.
#include "crc32.h"

// CLOCK_MONOTONIC in seconds.
double mono_s();

// ---- CAN identifiers and frames --------------------------------------------

// An identifier as given on a command line.
struct canid {
    uint32_t id;
    bool ext;  // 29-bit
};

// Hex, 1 to 8 digits, at most 1FFFFFFF. Eight digits, or a value above 7FF,
// make a 29-bit identifier.
bool parse_canid(const char *s, size_t len, canid *out);

// cansend notation: "123#DEADBEEF", "12345678#11.22", "123#R". The identifier
// has 3 digits, or 8 for a 29-bit one (CAN_EFF_FLAG); three digits above 7FF
// are no 11-bit identifier and make a 29-bit one, as J2534 sends it. Up to 8
// data bytes, dots between them allowed; R alone is a remote frame. False on
// anything else.
bool parse_canframe(const char *s, can_frame *f);

// The same notation back: "7E8#0362F190", 29-bit identifiers with 8 digits,
// a remote frame as "123#R", at most 8 data bytes.
std::string sprint_canframe(const can_frame &f);

// ---- J2534 records -----------------------------------------------------------

// The identifier in Data[0..3], most significant byte first.
uint32_t msg_id(const PASSTHRU_MSG &m);

// A zeroed record with the identifier in Data[0..3] and `n` payload bytes
// after it (as many as Data holds); DataSize is 4 + n.
PASSTHRU_MSG make_msg(uint32_t protocol, uint32_t id, const uint8_t *p, size_t n, uint32_t tx_flags = 0);

// The CAN record that puts `f` on the wire: CAN_29BIT_ID for a 29-bit
// identifier, and for a remote frame the identifier's bit 30 (a record has no
// remote flag; the library refuses such a record, so the caller hears why).
PASSTHRU_MSG frame_to_msg(const can_frame &f);

// A record as a frame: CAN_EFF_FLAG when TxFlags has CAN_29BIT_ID or the
// identifier is above 7FF, at most 8 payload bytes.
can_frame msg_to_frame(const PASSTHRU_MSG &m);

// ---- A J2534 library, loaded with dlopen -------------------------------------

#define J2534_FUNCTIONS(X)                                                                      \
    X(PassThruOpen, (const void *, j2534_ulong *))                                              \
    X(PassThruClose, (j2534_ulong))                                                             \
    X(PassThruConnect, (j2534_ulong, j2534_ulong, j2534_ulong, j2534_ulong, j2534_ulong *))     \
    X(PassThruDisconnect, (j2534_ulong))                                                        \
    X(PassThruReadMsgs, (j2534_ulong, PASSTHRU_MSG *, j2534_ulong *, j2534_ulong))              \
    X(PassThruWriteMsgs, (j2534_ulong, const PASSTHRU_MSG *, j2534_ulong *, j2534_ulong))       \
    X(PassThruStartMsgFilter, (j2534_ulong, j2534_ulong, const PASSTHRU_MSG *,                  \
                               const PASSTHRU_MSG *, const PASSTHRU_MSG *, j2534_ulong *))      \
    X(PassThruStopMsgFilter, (j2534_ulong, j2534_ulong))                                        \
    X(PassThruReadVersion, (j2534_ulong, char *, char *, char *))                               \
    X(PassThruGetLastError, (char *))                                                           \
    X(PassThruIoctl, (j2534_ulong, j2534_ulong, void *, void *))

// The eleven PassThru functions of one loaded library.
struct j2534_api {
    void *handle;  // dlopen's, for dlclose
#define X(name, args) j2534_status(*name) args;
    J2534_FUNCTIONS(X)
#undef X
};

enum j2534_load_result { J2534_LOADED, J2534_NO_LIBRARY, J2534_NO_FUNCTION };

// dlopen(path, RTLD_NOW | RTLD_LOCAL), then the eleven functions by name.
// *loaded: the file the loader found (from its link map), else `path`.
// *why: dlerror()'s text for J2534_NO_LIBRARY, the missing function's name
// for J2534_NO_FUNCTION. The library stays loaded until dlclose(api->handle).
j2534_load_result j2534_load(const char *path, j2534_api *api, std::string *loaded, std::string *why);

// "ERR_TIMEOUT" for 9, and so on; "unknown status" for what J2534 does not name.
const char *j2534_status_name(j2534_status st);

// ---- The kernel's ISO-TP -----------------------------------------------------

// How a CAN_ISOTP socket is set up; the defaults are the kernel's own.
struct isotp_setup {
    uint32_t flags = 0;  // CAN_ISOTP_TX_PADDING, CAN_ISOTP_LISTEN_MODE, ...
    uint8_t txpad = CAN_ISOTP_DEFAULT_PAD_CONTENT;
    uint8_t rxpad = CAN_ISOTP_DEFAULT_PAD_CONTENT;
    // between its consecutive frames, ns; CAN_ISOTP_FRAME_TXTIME_ZERO: none
    uint32_t frame_txtime = CAN_ISOTP_DEFAULT_FRAME_TXTIME;
    uint8_t bs = 0, stmin = 0;  // the flow control it answers with as a receiver
    bool nonblock = false;
};

// A CAN_ISOTP socket on `ifname` that receives the messages sent to rx_id and
// sends from tx_id, flow control included (can_ids: CAN_EFF_FLAG for 29 bits).
// -1 with errno on failure; *step, when given, then names the call that failed.
int kernel_isotp_socket(const char *ifname, canid_t rx_id, canid_t tx_id, const isotp_setup &o,
                        const char **step = nullptr);

#endif
