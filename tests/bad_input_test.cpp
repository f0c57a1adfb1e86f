// Bad input on every exported function, one table each. Every row checks the
// status code, the last-error text, and that nothing outside the caller's
// buffers is written (each buffer sits inside a larger block of guard bytes,
// record arrays are followed by a whole guard record). A call that is refused,
// or that changes nothing, must leave the library's whole state (g_open,
// g_ifname, g_ch) as it was; what a successful call changes is checked as the
// caller and the bus see it: IDs handed out, frames that pass, flow control on
// the wire, the rate GET_CONFIG reports.

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "internal.h"
#include "j2534.h"
#include "kernel_isotp.h"

namespace {

// Fills a Block from end to end, the caller's part included, so a buffer the library leaves alone
// still reads as this byte; ClosedDevice checks the version buffers that way. The canary in
// ReadMsgsRecords is 0x5A instead, so there the caller's own bytes and the guards stay
// distinguishable.
constexpr uint8_t GUARD = 0xA5;
// Also the offset of the caller's part inside a Block, which ReadMsgsRecords uses to find a record
// in the copied bytes. As a multiple of 16 it leaves that part as well aligned as the allocation
// itself, which the casts in as() depend on; keep that in mind when changing it.
constexpr size_t GUARD_BYTES = 64;
// In the tables it also serves as a mark: a count_after or id of this value says that the call
// must not write the integer. WriteMsgs names the same value KEEP for that purpose.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;  // output integers start as this
// The largest 32-bit value, minus one if taken as signed. As a channel ID it gets past no check in
// find_channel(): less one it is 0xFFFFFFFE, which is not below MAX_CHANNELS, just as ID 0 wraps
// to 0xFFFFFFFF there.
constexpr uint32_t BIG = 0xFFFFFFFF;
// Stored in g_error before every row, so "the text did not change" is visible.
const char SENTINEL[] = "no call has stored a text since the row began";

// A caller's buffer inside a larger block: GUARD_BYTES before it, `after`
// bytes behind it, all of them GUARD.
class Block {
  public:
    // Block(4) allocates 64 + 4 + 64 = 132 bytes, the caller's being 64 to 67. A larger `after`
    // catches a writer that overruns by much more than a few bytes, such as one that stores a
    // whole record too many or fills 256 bytes where 80 are allowed.
    explicit Block(size_t size, size_t after = GUARD_BYTES)
        : size_(size), mem_(GUARD_BYTES + size + after, GUARD) {}
    // The pointer stays good for the Block's life, since mem_ is not resized after the
    // constructor.
    uint8_t *data() { return mem_.data() + GUARD_BYTES; }
    // No object is constructed here: the bytes are viewed as a T, so use it for plain data types
    // such as integers, PASSTHRU_MSG or SCONFIG. Until a test stores something, the T reads as
    // guard bytes.
    template <class T> T *as() { return reinterpret_cast<T *>(data()); }
    // Looks at everything outside the caller's part: for Block(4), bytes 0 to 63 and 68 to 131. A
    // wrong write inside the caller's part is not noticed here; tests find that by comparing
    // bytes() from before and after the call.
    bool guards_intact() const
    {
        for (size_t i = 0; i < mem_.size(); i++)
            if ((i < GUARD_BYTES || i >= GUARD_BYTES + size_) && mem_[i] != GUARD)
                return false;
        return true;
    }
    // Returns a copy, so a test can keep the block as it was before the call and compare it later.
    // The copy holds the guards too: two equal copies show that the guards did not change either.
    std::vector<uint8_t> bytes() const { return mem_; }

  private:
    // Size of the caller's part without guards; guards_intact() needs it to tell where the rear
    // guard begins.
    size_t size_;
    std::vector<uint8_t> mem_;
};

// One output integer (device, channel, filter ID or count) with its guards.
struct OutU32 {
    Block b{sizeof(uint32_t)};
    // Takes a start value because some outputs are also inputs: a count goes in as the number of
    // records, while an ID starts as UNTOUCHED so that a write to it shows.
    OutU32(uint32_t v = UNTOUCHED) { *p() = v; }
    uint32_t *p() { return b.as<uint32_t>(); }
    // Reads the memory at the time of the call, so it gives what the library stored there, not the
    // start value.
    uint32_t v() { return *p(); }
};

// An array of n records followed by one whole guard record.
struct Records {
    size_t n;
    Block b;
    // Records(3) has room for four records behind the front guard, the fourth being the guard. A
    // call that stores one record more than the count allows lands there as a whole, and
    // guards_intact() reports it.
    explicit Records(size_t count) : n(count), b(count * sizeof(PASSTHRU_MSG), sizeof(PASSTHRU_MSG)) {}
    PASSTHRU_MSG *p() { return b.as<PASSTHRU_MSG>(); }
    // The index is not checked. The one just past the count is the guard record, so storing
    // through it makes guards_intact() fail although the library did nothing.
    PASSTHRU_MSG &operator[](size_t i) { return p()[i]; }
};

// The library's whole state but g_error.
struct State {
    // The three members have the types and sizes of g_open, g_ifname and g_ch, because
    // take_state() copies by the size of the destination. The locks, user counts and flags of
    // g_sync are static in state.cpp and so are not part of the comparison.
    int32_t open;
    char ifname[16];
    channel ch[MAX_CHANNELS];
};

// Copies raw bytes, padding included, so that diff() can compare with memcmp. No channel lock is
// taken, so call it when no library call is under way on another thread. The copy lives on the
// heap because it holds four whole channel records with their buffers.
std::unique_ptr<State> take_state()
{
    auto s = std::make_unique<State>();
    s->open = g_open;
    memcpy(s->ifname, g_ifname, sizeof s->ifname);
    memcpy(s->ch, g_ch, sizeof s->ch);
    return s;
}

// Frames read from a channel's socket and not looked at yet, with their
// arrival times.
std::vector<std::string> view(const rx_ahead &a)
{
    std::vector<std::string> v;
    // The second bound keeps the walk finite and within one round of the ring even when n itself
    // has been overwritten.
    for (uint32_t k = 0; k < a.n && k < RECV_BATCH; k++) {
        // Goes from the oldest frame on and wraps at the end: with head at the last slot and n = 2
        // it visits the last slot, then slot 0. The modulo also keeps a corrupt head inside the
        // array. Two rings with the same frames at different positions therefore give the same
        // texts.
        uint32_t i = (a.head + k) % RECV_BATCH;
        v.push_back(bus::frame_text(a.f[i]) + "@" + std::to_string(a.arrival[i]));
    }
    // An extra entry makes a ring whose counters are out of range differ from an intact one,
    // although the loop above has clipped the counters.
    if (a.n > RECV_BATCH || a.head >= RECV_BATCH)
        v.push_back("ring out of bounds");
    return v;
}

// What reception holds for the reader, in order.
std::vector<std::string> view(const rx_ready &q)
{
    std::vector<std::string> v;
    // Same walk as for the frames read ahead: oldest first, wrapping at RX_READY_MAX, and bounded
    // even if q.n is wrong.
    for (uint32_t k = 0; k < q.n && k < RX_READY_MAX; k++) {
        const rx_event &e = q.ev[(q.head + k) % RX_READY_MAX];
        // Joins the event's fields into one text, so that a difference in kind, unit, error, ID,
        // stamp or data shows. At most 7 data bytes are printed, whatever length the event claims.
        v.push_back(std::to_string(e.kind) + ":" + std::to_string(e.unit) + ":" + std::to_string(e.err) + ":" +
                    std::to_string(e.id) + ":" + std::to_string(e.stamp) + ":" +
                    hex_string(e.data, e.len < 7 ? e.len : 7));
    }
    if (q.n > RX_READY_MAX || q.head >= RX_READY_MAX)
        v.push_back("ring out of bounds");
    return v;
}

// Each unit's reception as it matters: an idle unit's leftovers do not.
std::vector<std::string> view(const isotp_rx (&rx)[RX_UNITS])
{
    // The parameter is a reference to the whole array, which keeps the number of units in the type
    // and lets the loop run over all of them. There is one text per unit, in index order, so units
    // that swapped places count as different.
    std::vector<std::string> v;
    for (const isotp_rx &u : rx) {
        // The state comes first and stands alone for an idle unit. A unit that has finished a
        // message may keep old lengths and bytes in its buffer; printing them would report a
        // change where reception is back to where it was. For other states the received bytes are
        // printed up to `got`, or the buffer's size if `got` is larger.
        std::string t = std::to_string(u.state);
        if (u.state != RX_IDLE)
            t += ":" + std::to_string(u.src) + ":" + std::to_string(u.last_ms) + ":" + std::to_string(u.len) + ":" +
                 std::to_string(u.got) + ":" + std::to_string(u.sn) + ":" + std::to_string(u.fc_owed) + ":" +
                 hex_string(u.buf, u.got < sizeof u.buf ? u.got : sizeof u.buf);
        v.push_back(t);
    }
    return v;
}

// Every field of struct channel in its order: compared byte for byte, or
// (VIEW) as it matters, through view(). A field added to the record and not
// here fails the build below.
#define CHANNEL_FIELDS(BYTES, VIEW)                                                                          \
    BYTES(in_use) BYTES(sock) BYTES(wake) BYTES(protocol_id) BYTES(baud_rate) BYTES(config) BYTES(filters)     \
    BYTES(filter_ids) BYTES(filter_count) BYTES(fc) BYTES(fc_count) VIEW(ahead) VIEW(rx) VIEW(ready) BYTES(tx)       \
    BYTES(beside)

// What is needed of a field to work out where the next one must begin.
struct Span {
    size_t offset, size, align;
};
// The trailing comma belongs to the macro: CHANNEL_FIELDS sets its entries side by side with
// nothing between them, and the commas turn them into an initialiser list.
#define SPAN(f) Span{offsetof(channel, f), sizeof(channel::f), alignof(decltype(channel::f))},
// Both kinds of field are passed to the same macro here, since where a field lies does not depend
// on how it is compared.
constexpr Span CHANNEL_SPANS[] = {CHANNEL_FIELDS(SPAN, SPAN)};
#undef SPAN

// Rounds n up to a multiple of a: align_up(5, 4) is 8 / 4 * 4 = 8, and align_up(8, 4) is 11 / 4 *
// 4 = 8 too. The divisor must not be zero, which alignof never gives.
constexpr size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// struct channel has 16 fields: this binding stops compiling when one is added
// or removed (then name it in CHANNEL_FIELDS as well).
[[maybe_unused]] void sixteen_fields(const channel &ch)
{
    // Compiling this line is the whole check, and nothing needs to call the function. The binding
    // counts the fields but knows nothing of their names, which is why the assertions below look
    // at the list itself.
    [[maybe_unused]] const auto &[f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16] = ch;
}
// Turns each listed field into "+1", so the list becomes the sum 0 +1 +1 and so on. The names
// themselves are dropped.
#define ONE(f) +1
// The count catches a small field missing from the list that could pass for padding in
// lists_every_field(). That function in turn catches a field listed twice in place of another,
// which the count would miss.
static_assert(0 CHANNEL_FIELDS(ONE, ONE) == 16, "CHANNEL_FIELDS names every field of struct channel");
#undef ONE

// The fields listed follow each other with no more than the compiler's padding
// between them, and the last one ends the record: they are the record's, in order.
constexpr bool lists_every_field()
{
    // One past the last byte of the fields walked so far.
    size_t end = 0;
    for (const Span &f : CHANNEL_SPANS) {
        // If the fields before end at byte 5 and this one needs an alignment of 4, it must begin
        // at 8. A field left out pushes the next one further than padding explains, and two listed
        // in the wrong order do not meet at the expected offset.
        if (f.offset != align_up(end, f.align))
            return false;
        end = f.offset + f.size;
    }
    // A field missing at the end of the list shows here: the record would be larger than the last
    // listed field plus its tail padding.
    return align_up(end, alignof(channel)) == sizeof(channel);
}
static_assert(lists_every_field(), "struct channel changed: name each of its fields in CHANNEL_FIELDS, in order");

// Names the fields that differ; empty when the states are equal.
std::string diff(const State &a, const State &b)
{
    std::string d;
    if (a.open != b.open)
        d += "g_open ";
    // Compares the whole array, not just the text up to its terminator, so leftovers behind a
    // shorter name count as a change.
    if (memcmp(a.ifname, b.ifname, sizeof a.ifname))
        d += "g_ifname ";
    // Covers free slots as well as connected ones: a refused call has no business writing into a
    // record that is not in use.
    for (int i = 0; i < MAX_CHANNELS; i++) {
        const channel &x = a.ch[i], &y = b.ch[i];
        std::string c = "g_ch[" + std::to_string(i) + "].";
        // Remembers the text's length to see below whether a field of this channel was named. If
        // none was, the bytes in front of `ahead` are compared once more in one piece, and a
        // difference can then be in the padding. The check stops at `ahead` because the fields
        // compared through view() may differ in bytes and still be equal as they matter.
        size_t before = d.size();
        // of the frames reception read ahead, only those not sorted yet; of
        // reception, only units that are not idle
#define BYTES(f) \
    if (memcmp(&x.f, &y.f, sizeof x.f)) \
        d += c + #f " ";
// Compares the texts that the view() overload for the field's type returns. Old frames outside the
// ring's filled part, or a finished reception's buffer, therefore do not count.
#define VIEW(f) \
    if (view(x.f) != view(y.f)) \
        d += c + #f " ";
        // Expands to one comparison per field, in the record's order, so a failing test lists the
        // differing fields by name, such as "g_ch[0].config ".
        CHANNEL_FIELDS(BYTES, VIEW)
#undef BYTES
#undef VIEW
        if (d.size() == before && memcmp(&x, &y, offsetof(channel, ahead)))
            d += c + "(padding) ";
    }
    return d;
}

// Read as J2534 applications read it, into 80 bytes.
std::string last_error()
{
    // Each use is a test of PassThruGetLastError as well: status and guards are checked whenever
    // some other test asks for the text.
    Block b(80, 256);  // room behind it for a writer that takes 256 bytes
    EXPECT_EQ(PassThruGetLastError(b.as<char>()), STATUS_NOERROR);
    EXPECT_TRUE(b.guards_intact()) << "PassThruGetLastError wrote outside its 80 bytes";
    return std::string(b.as<char>());
}

PASSTHRU_MSG record(uint32_t protocol, uint32_t id, uint32_t data_size, uint32_t tx_flags = 0)
{
    PASSTHRU_MSG m;
    // Clears the fields not set below and any padding, so records can be compared byte for byte.
    memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = tx_flags;
    // The identifier goes first in Data, high byte first: 0x7E0 becomes 00 00 07 E0. That is why
    // DataSize counts 4 bytes more than the payload.
    put_be(m.Data, 4, id);
    // Fills the rest of Data with a pattern: Data[4] is 28, Data[5] is 35, and Data[37] is 259 cut
    // to 3. As 7 is odd, the values repeat only after 256 bytes, so bytes that were lost, shifted
    // or doubled in a long message show in a comparison.
    for (size_t i = 4; i < sizeof m.Data; i++)
        m.Data[i] = (uint8_t)(i * 7);
    // Stored as given, without regard to the array's size: the tables use 0, 3, 4100 and
    // 0xFFFFFFFF here to see that the library checks it before using it.
    m.DataSize = data_size;
    return m;
}

class BadInput : public bus::Test {
  protected:
    uint32_t can_ = 0, iso_ = 0;  // channel 1 (CAN) and 2 (ISO15765)
    // Cleared by arm() and read up to a fence afterwards, so what it holds belongs to one row.
    bus::Fd sniff_;               // sees every frame on the bus
    bus::Fd peer_;                // kernel ISO-TP unit at 0x7E0 -> 0x7E8
    bus::Fd src_;                 // a raw sender
    // Set by arm() and null before the first one, so expect_unchanged() must not be called without
    // an arm() ahead of it.
    std::unique_ptr<State> before_;

    void Prepare() override
    {
        open_device();
        ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &can_), STATUS_NOERROR);
        // The order of the two connects matters: the tables name channels by the literal numbers 1
        // (CAN) and 2 (ISO 15765), and 3 and 4 as free ones.
        ASSERT_EQ(PassThruConnect(1, ISO15765, 0, 500000, &iso_), STATUS_NOERROR);
        // channel_reserve() takes the lowest free slot, and find_channel() maps an ID to slot ID -
        // 1, so on a freshly opened device the first two channels are 1 and 2. If that changed,
        // the literal numbers in the tables would point at other channels.
        ASSERT_EQ(can_, 1u);
        ASSERT_EQ(iso_, 2u);
        sniff_.reset(bus::raw_socket(nullptr, true));
        int room = 1 << 20;  // a 4095-byte message and the fence behind it
        // A 4095-byte message is 586 frames: a first frame with 6 bytes, then 585 with up to 7.
        // The FORCE form can go beyond the system's limit for receive buffers but needs the
        // privilege to do so. The result is not checked.
        setsockopt(sniff_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        peer_.reset(kisotp::open(0x7E0, 0x7E8));
        src_.reset(bus::raw_socket());
        ASSERT_GE(sniff_, 0);
        ASSERT_GE(peer_, 0);
        ASSERT_GE(src_, 0);
    }
    // As a caller can tell: the device answers PassThruReadVersion.
    static bool device_open()
    {
        char fw[16], dll[16], api[16];
        // On a closed device the call stores an error text, so use this before arm(), or after the
        // row's text has been compared. The same goes for connected().
        return PassThruReadVersion(1, fw, dll, api) == STATUS_NOERROR;
    }
    // CLEAR_TX_BUFFER serves as a probe: it needs no arguments, the Ioctl table shows that it
    // leaves the state as it was, and on a free slot it fails with ERR_INVALID_CHANNEL_ID.
    static bool connected(uint32_t ch) { return PassThruIoctl(ch, CLEAR_TX_BUFFER, nullptr, nullptr) == 0; }
    void close_device()
    {
        // Does nothing when the device is already closed, because several rows in a table ask for
        // a closed device one after the other and a second PassThruClose would fail.
        if (device_open()) {
            ASSERT_EQ(PassThruClose(1), STATUS_NOERROR);
        }
    }
    // Which of `ids` reach the reader of channel `ch`, each sent once as a
    // single frame ID#0155 (a CAN frame, or an ISO 15765 single frame).
    std::vector<uint32_t> passing(uint32_t ch, const std::vector<uint32_t> &ids)
    {
        for (uint32_t id : ids) {
            // The data 01 55 reads both ways: a CAN channel sees a frame of two bytes, an ISO
            // 15765 channel a single frame whose length nibble is 1 and whose payload is 55. The
            // identifier in the text is a placeholder, replaced on the next line.
            can_frame f = bus::frame("000#0155");
            f.can_id = id;
            bus::raw_send(src_, f);
        }
        std::vector<uint32_t> got;
        for (;;) {
            PASSTHRU_MSG m;
            uint32_t n = 1;
            // Reads one message at a time until 100 ms pass without one. That last wait is what
            // shows that the other identifiers were filtered out and not merely late, so each use
            // takes at least about that long. Messages come back in arrival order, which is the
            // order of `ids`.
            if (PassThruReadMsgs(ch, &m, &n, 100) != STATUS_NOERROR || n != 1)
                return got;
            got.push_back(bus::msg_id(m));
        }
    }
    // The filter IDs channel `ch` holds among 1..32, found by stopping each:
    // the channel is left without filters.
    static std::vector<uint32_t> held_ids(uint32_t ch)
    {
        std::vector<uint32_t> held;
        // Starts at 1 because 0 is no filter ID here: stopping 0 drops the flow-control filter and
        // succeeds even when there is none. The upper end of 32 lies well above 17, the highest ID
        // the tests reach. IDs come out ascending, so the expected lists must be ascending too.
        for (uint32_t id = 1; id <= 32; id++)
            if (PassThruStopMsgFilter(ch, id) == STATUS_NOERROR)
                held.push_back(id);
        return held;
    }
    // Just before the call of a row.
    void arm()
    {
        // Discards the frames that the row's own preparation put on the bus; a wait of 0 takes
        // just what has already arrived. Whatever a row prepares through the library must come
        // before arm(), or it is taken for an effect of the call under test.
        bus::raw_collect(sniff_, 0);
        // g_error is thread-local, so this sets the text of the test's own thread, the one that
        // makes the calls. A row that expects SENTINEL afterwards says that the call must store no
        // text.
        strcpy(g_error, SENTINEL);
        // Taken last, so the snapshot is the state right before the call. g_error is not part of
        // it and may change freely.
        before_ = take_state();
    }
    // Frames the library (and the peer) put on the bus since arm(), up to a
    // fence: whatever a call that has returned sent is before it.
    std::vector<std::string> frames_seen() { return bus::texts(bus::raw_fenced(sniff_)); }

    void expect_result(const std::string &row, int got, int code, const char *text)
    {
        // The call under test is often written directly as the argument `got`. It has then run
        // before this body starts, so the text read on the next line is the one that call left.
        EXPECT_EQ(got, code) << row;
        EXPECT_EQ(last_error(), text) << row;
    }
    // The call changed none of the library's state.
    void expect_unchanged(const std::string &row) { EXPECT_EQ(diff(*before_, *take_state()), "") << row; }
};

// ---- PassThruGetLastError ----------------------------------------------------

TEST_F(BadInput, GetLastError)
{
    arm();
    EXPECT_EQ(PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    // Read straight from the variable, since asking the library for the text would test the
    // function with itself. The next line then shows that the stored text still comes out
    // unchanged.
    EXPECT_STREQ(g_error, SENTINEL) << "a null buffer must leave the stored text";
    EXPECT_EQ(last_error(), SENTINEL);

    // Even an unterminated g_error comes out as at most 80 bytes, terminated.
    // through a volatile pointer: gcc 12's UBSan takes the thread_local
    // array, handed to memset as it is, for a null pointer
    char *volatile stored = g_error;
    // Leaves no terminator anywhere in g_error, so a copy that looks for one would run past both
    // the source and the caller's 80 bytes.
    memset(stored, 'x', sizeof g_error);
    Block b(80, 256);  // room behind it for a writer that takes 256 bytes
    EXPECT_EQ(PassThruGetLastError(b.as<char>()), STATUS_NOERROR);
    EXPECT_TRUE(b.guards_intact());
    // 79 characters and the terminator make up the 80 bytes a caller provides. Had no terminator
    // been written, strnlen would give 80.
    EXPECT_EQ(strnlen(b.as<char>(), 80), 79u);
    expect_unchanged("GetLastError");
}

// ---- PassThruOpen ------------------------------------------------------------

TEST_F(BadInput, Open)
{
    // Rows run in order on one device and state what they need of it. They fix the precedence as
    // well: a null pDeviceID is reported even if the device is already open. The 16-character name
    // is the first that does not fit g_ifname, which has room for 15 and the terminator; the
    // 15-character one fits and fails because no such interface exists.
    struct Row {
        const char *what;
        bool closed_first;
        const char *name;  // nullptr: discovery
        bool null_id;
        int code;
        const char *text;
    } rows[] = {
        {"null pDeviceID, open", false, "vcan0", true, ERR_NULL_PARAMETER, T_NULL_DEVICE},
        {"null pDeviceID, closed", true, "vcan0", true, ERR_NULL_PARAMETER, T_NULL_DEVICE},
        {"null pDeviceID and null name, closed", true, nullptr, true, ERR_NULL_PARAMETER, T_NULL_DEVICE},
        {"already open", false, "vcan0", false, ERR_DEVICE_IN_USE, T_IN_USE},
        {"already open, discovery", false, nullptr, false, ERR_DEVICE_IN_USE, T_IN_USE},
        {"name of 16 characters", true, "vcan0vcan0vcan0v", false, ERR_DEVICE_NOT_CONNECTED, T_NO_IF},
        {"name of 255 characters", true,
         "vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0"
         "vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0"
         "vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0vcan0",
         false, ERR_DEVICE_NOT_CONNECTED, T_NO_IF},
        {"15 characters, no such interface", true, "nosuchinterfac0", false, ERR_DEVICE_NOT_CONNECTED, T_NO_IF},
        {"discovery by null name", true, nullptr, false, STATUS_NOERROR, ""},
        {"discovery by empty name", true, "", false, STATUS_NOERROR, ""},
        {"named", true, "vcan0", false, STATUS_NOERROR, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.closed_first)
            close_device();
        // A row that needs an open device may follow one that closed it. It is opened only when
        // closed, because a second PassThruOpen is refused with ERR_DEVICE_IN_USE.
        if (!r.closed_first && !device_open())
            open_device();
        OutU32 id;
        arm();
        int got = PassThruOpen(r.name, r.null_id ? nullptr : id.p());
        expect_result(r.what, got, r.code, r.text);
        EXPECT_TRUE(id.b.guards_intact()) << r.what;
        if (r.code) {
            // A refused open must not store an ID, not even 0, which a caller could take for a
            // result.
            EXPECT_EQ(id.v(), UNTOUCHED) << r.what;
            expect_unchanged(r.what);
        } else {
            EXPECT_EQ(id.v(), 1u) << r.what;
            // open, no channel connected, and on vcan0: the first CAN
            // interface of the namespace
            EXPECT_TRUE(device_open()) << r.what;
            // These probes replace the stored text, which no longer matters since it was compared
            // above.
            for (uint32_t c = 1; c <= MAX_CHANNELS; c++)
                EXPECT_FALSE(connected(c)) << r.what << ": channel " << c;
            uint32_t c = 0;
            // The device has just been opened without channels, so the lowest slot is free and the
            // new channel must get ID 1.
            ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &c), STATUS_NOERROR);
            EXPECT_EQ(c, 1u);
            PASSTHRU_MSG m = bus::msg(CAN, 0x321, {0x0F});
            uint32_t n = 1;
            EXPECT_EQ(PassThruWriteMsgs(c, &m, &n, 0), STATUS_NOERROR);
            // The frame is seen by a socket outside the library, which shows that the opened
            // device writes to the expected interface. The list is compared as a whole, so an
            // extra frame sent by PassThruOpen itself would fail here too.
            EXPECT_EQ(bus::texts(bus::raw_fenced(sniff_)), std::vector<std::string>{"321#0F"}) << r.what;
            EXPECT_EQ(PassThruDisconnect(c), STATUS_NOERROR);
        }
    }
}

// ---- PassThruClose and PassThruDisconnect ----------------------------------

TEST_F(BadInput, CloseAndDisconnect)
{
    enum Fn { CLOSE, DISCONNECT };
    // IDs are tried just outside the valid range, at its far end, and inside it for things that do
    // not exist: channel 3 is a valid number but not connected. The rows with closed_first come
    // last, since the device stays closed from then on.
    struct Row {
        const char *what;
        bool closed_first;
        Fn fn;
        uint32_t id;
        int code;
        const char *text;
    } rows[] = {
        {"close device 0", false, CLOSE, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"close device 2", false, CLOSE, 2, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"close device 0xFFFFFFFF", false, CLOSE, BIG, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"disconnect channel 0", false, DISCONNECT, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"disconnect channel 5", false, DISCONNECT, 5, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"disconnect channel 0xFFFFFFFF", false, DISCONNECT, BIG, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"disconnect free channel 3", false, DISCONNECT, 3, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"closed, close device 1", true, CLOSE, 1, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed, close device 0", true, CLOSE, 0, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed, disconnect channel 1", true, DISCONNECT, 1, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"closed, disconnect channel 2", true, DISCONNECT, 2, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.closed_first)
            close_device();
        // Descriptors are counted because a socket closed by mistake would not show in the
        // snapshot: the channel record would still hold the same number. The count is taken after
        // close_device(), which closes some itself.
        int fds = bus::open_fds();
        arm();
        int got = r.fn == CLOSE ? PassThruClose(r.id) : PassThruDisconnect(r.id);
        expect_result(r.what, got, r.code, r.text);
        expect_unchanged(r.what);
        EXPECT_EQ(bus::open_fds(), fds) << r.what << ": no socket may be closed";
    }
    // A second disconnect of the same channel.
    open_device();
    uint32_t c;
    ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &c), STATUS_NOERROR);
    // Frees the slot, so that the ID is now one that was valid a moment ago. channel_teardown()
    // has cleared in_use, and a lookup of the old ID must fail like that of a channel never
    // connected.
    ASSERT_EQ(PassThruDisconnect(c), STATUS_NOERROR);
    arm();
    expect_result("second disconnect", PassThruDisconnect(c), ERR_INVALID_CHANNEL_ID, T_CHANNEL);
    expect_unchanged("second disconnect");
}

// ---- PassThruReadVersion -----------------------------------------------------

TEST_F(BadInput, ReadVersion)
{
    // Both values lie outside 0 to 2, so comparing null_buf with a buffer's index matches neither
    // of them. ALL has a test of its own where the pointers are chosen.
    enum { NONE = -1, ALL = 3 };
    // The device ID is checked before the buffers: a bad device with null buffers gives
    // ERR_INVALID_DEVICE_ID, on an open device and on a closed one.
    struct Row {
        const char *what;
        bool closed_first;
        uint32_t device;
        int null_buf;  // 0, 1, 2: that one buffer null; ALL: every buffer
        int code;
        const char *text;
    } rows[] = {
        {"device 0", false, 0, NONE, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 2", false, 2, NONE, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 0xFFFFFFFF", false, BIG, NONE, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 0 and null buffers", false, 0, ALL, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"null firmware buffer", false, 1, 0, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"null DLL buffer", false, 1, 1, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"null API buffer", false, 1, 2, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"all buffers null", false, 1, ALL, ERR_NULL_PARAMETER, T_NULL_VERSION},
        {"good call", false, 1, NONE, STATUS_NOERROR, SENTINEL},
        {"closed", true, 1, NONE, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed, null buffers", true, 1, ALL, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
    };
    const char *texts[3] = {"socketcan", "talvo-j2534 1.0", "04.04"};
    // Each expected text fills its buffer exactly: 9 characters, 15 and 5, plus a terminator. One
    // character more in any of them would reach the guard bytes, so a longer version text fails
    // this test.
    const size_t sizes[3] = {10, 16, 6};  // the documented minimum sizes
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.closed_first)
            close_device();
        Block bufs[3] = {Block(sizes[0]), Block(sizes[1]), Block(sizes[2])};
        char *p[3];
        for (int i = 0; i < 3; i++)
            p[i] = (r.null_buf == i || r.null_buf == ALL) ? nullptr : bufs[i].as<char>();
        // Copies of the untouched buffers. A call that fails must write none of them, even when
        // only one pointer was null and the other two buffers could have been filled.
        auto pristine0 = bufs[0].bytes(), pristine1 = bufs[1].bytes(), pristine2 = bufs[2].bytes();
        arm();
        expect_result(r.what, PassThruReadVersion(r.device, p[0], p[1], p[2]), r.code, r.text);
        expect_unchanged(r.what);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(bufs[i].guards_intact()) << r.what << ": buffer " << i;
        if (r.code) {
            EXPECT_EQ(bufs[0].bytes(), pristine0) << r.what;
            EXPECT_EQ(bufs[1].bytes(), pristine1) << r.what;
            EXPECT_EQ(bufs[2].bytes(), pristine2) << r.what;
        } else {
            for (int i = 0; i < 3; i++)
                EXPECT_STREQ(bufs[i].as<char>(), texts[i]);
        }
    }
}

// ---- PassThruConnect ---------------------------------------------------------

TEST_F(BadInput, Connect)
{
    // The rows with several bad arguments fix the order of the checks: null pChannelID, then the
    // device, the protocol, the rate, and last the free slot. "four in use, bad rate" therefore
    // reports the rate, not the lack of a slot.
    struct Row {
        const char *what;
        bool closed_first;
        bool fill_slots;  // connect channels 3 and 4 first
        uint32_t device, protocol, baud;
        bool null_id;
        int code;
        const char *text;
    } rows[] = {
        {"null pChannelID", false, false, 1, CAN, 500000, true, ERR_NULL_PARAMETER, T_NULL_CHANNEL},
        {"null pChannelID, bad everything", false, false, 0, 0, 0, true, ERR_NULL_PARAMETER, T_NULL_CHANNEL},
        {"device 0", false, false, 0, CAN, 500000, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 2", false, false, 2, CAN, 500000, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 0xFFFFFFFF", false, false, BIG, ISO15765, 500000, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"device 0, bad protocol", false, false, 0, 7, 500000, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"protocol 0", false, false, 1, 0, 500000, false, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 7", false, false, 1, 7, 500000, false, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 0xFFFFFFFF", false, false, 1, BIG, 500000, false, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"protocol 7, bad rate", false, false, 1, 7, 0, false, ERR_INVALID_PROTOCOL_ID, T_PROTOCOL},
        {"rate 0", false, false, 1, CAN, 0, false, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"rate 499999", false, false, 1, ISO15765, 499999, false, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"rate 0xFFFFFFFF", false, false, 1, CAN, BIG, false, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"four in use", false, true, 1, CAN, 500000, false, ERR_EXCEEDED_LIMIT, T_NO_SLOT},
        {"four in use, bad rate", false, true, 1, CAN, 1, false, ERR_INVALID_BAUDRATE, T_BAUDRATE},
        {"closed", true, false, 1, CAN, 500000, false, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"closed, null pChannelID", true, false, 1, CAN, 500000, true, ERR_NULL_PARAMETER, T_NULL_CHANNEL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.closed_first)
            close_device();
        // Channels 1 and 2 are connected already, so two more fill the four slots. The next row
        // that asks for full slots finds channel 4 connected and must not connect again, as that
        // would fail.
        if (r.fill_slots && !connected(4)) {
            uint32_t c;
            ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &c), STATUS_NOERROR);
            ASSERT_EQ(PassThruConnect(1, CAN, 0, 500000, &c), STATUS_NOERROR);
        }
        OutU32 id;
        // Counted after the slots are filled, so that just the refused call can change it. Each
        // channel record holds two descriptors, its socket and `wake`, and a failed connect may
        // leave neither.
        int fds = bus::open_fds();
        arm();
        int got = PassThruConnect(r.device, r.protocol, 0, r.baud, r.null_id ? nullptr : id.p());
        expect_result(r.what, got, r.code, r.text);
        expect_unchanged(r.what);
        EXPECT_EQ(id.v(), UNTOUCHED) << r.what;
        EXPECT_TRUE(id.b.guards_intact()) << r.what;
        EXPECT_EQ(bus::open_fds(), fds) << r.what << ": a failed connect leaves no socket";
    }
}

// ---- PassThruWriteMsgs -------------------------------------------------------

TEST_F(BadInput, WriteMsgs)
{
    // These are the IDs that Prepare() has asserted, written as constants because the table needs
    // them.
    enum Chan : uint32_t { CH_CAN = 1, CH_ISO = 2 };
    constexpr uint32_t KEEP = UNTOUCHED;  // the count must not be written
    // Valid sizes are 4 to 12 on CAN (the identifier and 0 to 8 bytes) and 5 to 4099 on ISO 15765
    // (the identifier and 1 to 4095 bytes); the rows sit on and beside these limits. Channel and
    // pointers are checked before the records, and a count of 0 looks at no record at all. A
    // record's protocol may be the channel's own or 0.
    struct Row {
        const char *what;
        uint32_t channel;
        uint32_t protocol;        // of the records
        uint32_t size0, size1;    // DataSize of record 0 and 1
        uint32_t count;           // records to send
        bool null_msg, null_count;
        int code;
        const char *text;
        // How many records were sent before the call ended. With a good record followed by a bad
        // one it is 1: the first has gone out and is not taken back.
        uint32_t count_after;
        bool on_wire;             // frames expected on the bus
    } rows[] = {
        {"channel 0", 0, CAN, 8, 8, 1, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, KEEP, false},
        {"channel 5", 5, CAN, 8, 8, 1, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, KEEP, false},
        {"channel 0xFFFFFFFF", BIG, CAN, 8, 8, 1, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, KEEP, false},
        {"free channel 3", 3, CAN, 8, 8, 1, false, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, KEEP, false},
        {"channel 0, null pMsg", 0, CAN, 8, 8, 1, true, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, KEEP, false},
        {"null pMsg", CH_CAN, CAN, 8, 8, 1, true, false, ERR_NULL_PARAMETER, T_NULL_WRITE, KEEP, false},
        {"null pNumMsgs", CH_CAN, CAN, 8, 8, 1, false, true, ERR_NULL_PARAMETER, T_NULL_WRITE, KEEP, false},
        {"ISO, null pMsg", CH_ISO, ISO15765, 8, 8, 1, true, false, ERR_NULL_PARAMETER, T_NULL_WRITE, KEEP, false},
        {"count 0", CH_CAN, CAN, 8, 8, 0, false, false, STATUS_NOERROR, SENTINEL, 0, false},
        {"count 0, bad record", CH_ISO, CAN, BIG, BIG, 0, false, false, STATUS_NOERROR, SENTINEL, 0, false},
        {"CAN record on ISO channel", CH_ISO, CAN, 8, 8, 1, false, false, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 0, false},
        {"ISO record on CAN channel", CH_CAN, ISO15765, 8, 8, 1, false, false, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 0, false},
        {"protocol 0xFFFFFFFF", CH_CAN, BIG, 8, 8, 1, false, false, ERR_INVALID_PROTOCOL_ID, T_MSG_PROTOCOL, 0, false},

        {"CAN DataSize 0", CH_CAN, CAN, 0, 8, 1, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 0, false},
        {"CAN DataSize 3", CH_CAN, CAN, 3, 8, 1, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 0, false},
        {"CAN DataSize 4", CH_CAN, CAN, 4, 8, 1, false, false, STATUS_NOERROR, SENTINEL, 1, true},
        {"CAN DataSize 12", CH_CAN, 0, 12, 8, 1, false, false, STATUS_NOERROR, SENTINEL, 1, true},
        {"CAN DataSize 13", CH_CAN, CAN, 13, 8, 1, false, false, ERR_INVALID_MSG, T_CAN_LONG, 0, false},
        {"CAN DataSize 4099", CH_CAN, CAN, 4099, 8, 1, false, false, ERR_INVALID_MSG, T_CAN_LONG, 0, false},
        {"CAN DataSize 4100", CH_CAN, CAN, 4100, 8, 1, false, false, ERR_INVALID_MSG, T_CAN_LONG, 0, false},
        {"CAN DataSize 0xFFFFFFFF", CH_CAN, CAN, BIG, 8, 1, false, false, ERR_INVALID_MSG, T_CAN_LONG, 0, false},
        {"CAN 8, then DataSize 0xFFFFFFFF", CH_CAN, CAN, 8, BIG, 2, false, false, ERR_INVALID_MSG, T_CAN_LONG, 1, true},
        {"CAN 8, then DataSize 0", CH_CAN, CAN, 8, 0, 2, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 1, true},

        {"ISO DataSize 0", CH_ISO, ISO15765, 0, 8, 1, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 0, false},
        {"ISO DataSize 3", CH_ISO, ISO15765, 3, 8, 1, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 0, false},
        {"ISO DataSize 4: no payload", CH_ISO, ISO15765, 4, 8, 1, false, false, ERR_INVALID_MSG, T_ISOTP_EMPTY, 0, false},
        {"ISO DataSize 5", CH_ISO, ISO15765, 5, 8, 1, false, false, STATUS_NOERROR, SENTINEL, 1, true},
        {"ISO DataSize 13", CH_ISO, 0, 13, 8, 1, false, false, STATUS_NOERROR, SENTINEL, 1, true},
        {"ISO DataSize 4099", CH_ISO, ISO15765, 4099, 8, 1, false, false, STATUS_NOERROR, SENTINEL, 1, true},
        {"ISO DataSize 4100", CH_ISO, ISO15765, 4100, 8, 1, false, false, ERR_INVALID_MSG, T_ISOTP_LONG, 0, false},
        {"ISO DataSize 0xFFFFFFFF", CH_ISO, ISO15765, BIG, 8, 1, false, false, ERR_INVALID_MSG, T_ISOTP_LONG, 0, false},
        {"ISO 5, then DataSize 4100", CH_ISO, ISO15765, 5, 4100, 2, false, false, ERR_INVALID_MSG, T_ISOTP_LONG, 1, true},
        {"ISO 5, then DataSize 3", CH_ISO, ISO15765, 5, 3, 2, false, false, ERR_INVALID_MSG, T_MSG_NO_ID, 1, true},
        {"ISO 5, then DataSize 4", CH_ISO, ISO15765, 5, 4, 2, false, false, ERR_INVALID_MSG, T_ISOTP_EMPTY, 1, true},
    };
    // Larger than the longest message of 4095 bytes, so a message that came out too long would
    // show in the received length and not be cut to fit.
    std::vector<uint8_t> got(5000);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Records recs(2);
        // 0x7E0 is the identifier peer_ listens to, so a message sent on the ISO channel can be
        // received whole by the kernel's own implementation.
        recs[0] = record(r.protocol, 0x7E0, r.size0);
        recs[1] = record(r.protocol, 0x7E0, r.size1);
        auto pristine = recs.b.bytes();
        OutU32 count(r.count);
        // Takes messages that earlier rows left at the unit; otherwise the comparison below would
        // get an old message in place of this row's.
        while (kisotp::recv(peer_, got.data(), got.size(), 0) >= 0) {
        }
        // Drops what the ISO channel has received from earlier rows, such as flow control from the
        // unit, so that the snapshot begins with nothing waiting.
        PassThruIoctl(CH_ISO, CLEAR_RX_BUFFER, nullptr, nullptr);
        arm();
        int rc = PassThruWriteMsgs(r.channel, r.null_msg ? nullptr : recs.p(),
                                   r.null_count ? nullptr : count.p(), 0);
        expect_result(r.what, rc, r.code, r.text);
        // In the rows with a null count the integer is not handed over at all, and it must keep
        // its start value like those marked KEEP.
        EXPECT_EQ(count.v(), r.count_after == KEEP ? r.count : r.count_after) << r.what;
        EXPECT_TRUE(count.b.guards_intact()) << r.what;
        EXPECT_EQ(recs.b.bytes(), pristine) << r.what << ": records are only read";
        // Holds for successful writes as well: once PassThruWriteMsgs has returned, the transfer's
        // fields in the channel record must be back as they were, even after a message of 586
        // frames.
        expect_unchanged(r.what);
        auto frames = bus::raw_fenced(sniff_);
        if (!r.on_wire) {
            EXPECT_EQ(frames.size(), 0u) << r.what << ": nothing may be sent";
        } else if (r.channel == CH_CAN) {
            // At least one, not exactly one, because peer_ hears 0x7E0 too and can answer. In "CAN
            // DataSize 12" the data begins with 1C 23, which ISO-TP reads as a first frame of
            // 0xC23 bytes and may answer with flow control. The library's own frame is the first
            // in the list.
            ASSERT_GE(frames.size(), 1u) << r.what;
            // The identifier's 4 bytes are not part of the frame's data: a DataSize of 12 makes 8
            // data bytes, and one of 4 an empty frame.
            EXPECT_EQ(frames[0].can_dlc, recs[0].DataSize - 4) << r.what;
        } else {
            // the kernel unit got the first record whole
            uint32_t len = recs[0].DataSize - 4;
            // Waits up to a second, since the message may still be on its way through the kernel.
            // Rows with two records check the first one, the only one that was valid.
            ssize_t n = kisotp::recv(peer_, got.data(), got.size(), 1000);
            EXPECT_EQ(n, (ssize_t)len) << r.what << ": " << (n < 0 ? strerror(errno) : "");
            EXPECT_EQ(memcmp(got.data(), recs[0].Data + 4, len), 0) << r.what;
        }
    }
}

// A CAN identifier has 29 bits. A record's Data[0..3] has 32: bit 29 would
// make the frame an error frame, bit 30 a remote frame, bit 31 flip its
// format. PassThruWriteMsgs refuses such a record, after sending the records
// before it, and PassThruStartMsgFilter a flow-control filter whose
// flow-control message carries one; 0x1FFFFFFF is the largest identifier
// there is, with CAN_29BIT_ID or without.
TEST_F(BadInput, IdentifierOfMoreThan29Bits)
{
    enum Call { WRITE, FLOW_CONTROL };
    // One table for two calls. For WRITE, id and tx_flags belong to the second of two records; for
    // FLOW_CONTROL, to the flow-control message. The limits are the bits just above 29 and the
    // largest valid identifier, 0x1FFFFFFF, which goes out in the 29-bit format with or without
    // the flag.
    struct Row {
        const char *what;
        Call call;
        uint32_t channel, id, tx_flags;
        int code;
        const char *text;
        std::vector<std::string> wire;  // what the call puts on the bus
    } rows[] = {
        {"CAN, bit 29", WRITE, 1, 0x20000000, 0, ERR_INVALID_MSG, T_ID_LONG, {"7E0#01"}},
        {"CAN, bit 30", WRITE, 1, 0x40000123, 0, ERR_INVALID_MSG, T_ID_LONG, {"7E0#01"}},
        {"CAN, bit 31", WRITE, 1, 0x80000125, 0, ERR_INVALID_MSG, T_ID_LONG, {"7E0#01"}},
        {"CAN, bit 30 with CAN_29BIT_ID", WRITE, 1, 0x40000123, CAN_29BIT_ID, ERR_INVALID_MSG, T_ID_LONG, {"7E0#01"}},
        {"CAN, 0xFFFFFFFF", WRITE, 1, BIG, 0, ERR_INVALID_MSG, T_ID_LONG, {"7E0#01"}},
        {"CAN, 0x1FFFFFFF", WRITE, 1, 0x1FFFFFFF, 0, STATUS_NOERROR, SENTINEL, {"7E0#01", "1FFFFFFF#02"}},
        {"CAN, 0x1FFFFFFF with CAN_29BIT_ID", WRITE, 1, 0x1FFFFFFF, CAN_29BIT_ID, STATUS_NOERROR, SENTINEL,
         {"7E0#01", "1FFFFFFF#02"}},
        {"ISO 15765, bit 29", WRITE, 2, 0x20000000, 0, ERR_INVALID_MSG, T_ID_LONG, {"7E0#0101"}},
        {"ISO 15765, bit 31 with CAN_29BIT_ID", WRITE, 2, 0x98DA10F1, CAN_29BIT_ID, ERR_INVALID_MSG, T_ID_LONG,
         {"7E0#0101"}},
        {"ISO 15765, 0x1FFFFFFF", WRITE, 2, 0x1FFFFFFF, 0, STATUS_NOERROR, SENTINEL, {"7E0#0101", "1FFFFFFF#0102"}},
        {"ISO 15765, 0x1FFFFFFF with CAN_29BIT_ID", WRITE, 2, 0x1FFFFFFF, CAN_29BIT_ID, STATUS_NOERROR, SENTINEL,
         {"7E0#0101", "1FFFFFFF#0102"}},
        {"flow control to bit 29", FLOW_CONTROL, 2, 0x200007E0, 0, ERR_INVALID_MSG, T_ID_LONG, {}},
        {"flow control to bit 30", FLOW_CONTROL, 2, 0x400007E0, 0, ERR_INVALID_MSG, T_ID_LONG, {}},
        {"flow control to bit 31, CAN_29BIT_ID", FLOW_CONTROL, 2, 0x800007E0, CAN_29BIT_ID, ERR_INVALID_MSG,
         T_ID_LONG, {}},
        {"flow control on a CAN channel to 0xFFFFFFFF", FLOW_CONTROL, 1, BIG, 0, ERR_INVALID_MSG, T_ID_LONG, {}},
        // a first frame from the unit is answered there
        {"flow control to 0x1FFFFFFF", FLOW_CONTROL, 2, 0x1FFFFFFF, 0, STATUS_NOERROR, SENTINEL,
         {"7E8#1014000102030405", "1FFFFFFF#300000"}},
        {"flow control to 0x1FFFFFFF, CAN_29BIT_ID", FLOW_CONTROL, 2, 0x1FFFFFFF, CAN_29BIT_ID, STATUS_NOERROR,
         SENTINEL, {"7E8#1014000102030405", "1FFFFFFF#300000"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Filters and frames of the row before are cleared on both channels, not just the one
        // under test, because both listen to the same bus and both are part of the snapshot.
        for (uint32_t c : {can_, iso_}) {
            PassThruIoctl(c, CLEAR_MSG_FILTERS, nullptr, nullptr);
            PassThruIoctl(c, CLEAR_RX_BUFFER, nullptr, nullptr);
        }
        uint32_t protocol = r.channel == can_ ? CAN : ISO15765;
        Records recs(3);
        recs[0] = bus::msg(protocol, 0x7E0, {0x01});
        recs[1] = bus::msg(protocol, r.id, {0x02}, r.tx_flags);
        // Stands behind the two records that are counted. Its payload 03 appears in no expected
        // list, so a write that ignored the count would be seen.
        recs[2] = bus::msg(protocol, 0x7E0, {0x03});
        if (r.call == FLOW_CONTROL) {
            // For a filter the same three records become mask, pattern and flow-control message:
            // identifiers equal to 0x7E8 under the mask 0x7FF are the unit's, and r.id is where
            // flow control goes.
            recs[0] = record(protocol, 0x7FF, 4);
            recs[1] = record(protocol, 0x7E8, 4);
            recs[2] = record(protocol, r.id, 4, r.tx_flags);
        }
        auto pristine = recs.b.bytes();
        // One integer serves both calls: for a write it is the count of 2 going in, for a filter
        // the ID coming out.
        OutU32 out(r.call == WRITE ? 2 : UNTOUCHED);
        arm();
        int rc = r.call == WRITE ? PassThruWriteMsgs(r.channel, recs.p(), out.p(), 0)
                                 : PassThruStartMsgFilter(r.channel, FLOW_CONTROL_FILTER, &recs[0], &recs[1],
                                                          &recs[2], out.p());
        expect_result(r.what, rc, r.code, r.text);
        EXPECT_EQ(recs.b.bytes(), pristine) << r.what << ": records are only read";
        EXPECT_TRUE(out.b.guards_intact()) << r.what;
        if (r.call == WRITE) {
            EXPECT_EQ(out.v(), r.code ? 1u : 2u) << r.what << ": the records sent";
        } else {
            EXPECT_EQ(out.v(), r.code ? UNTOUCHED : 1u) << r.what << ": the filter ID";
        }
        // A successful filter call is meant to change the channel record, so the comparison is
        // limited to refused calls. For these it includes a write whose first record was sent.
        if (r.code)
            expect_unchanged(r.what);
        if (r.call == FLOW_CONTROL && r.code == 0) {
            // A first frame: 10 14 announces 0x014 = 20 bytes, of which 6 follow. The channel must
            // answer with 30 00 00 on the filter's flow-control identifier. This frame is on the
            // bus as well and so is the first entry of the expected list.
            bus::raw_send(src_, "7E8#1014000102030405");
            // No message can be complete, as 14 of the 20 bytes are not sent, so the expected list
            // is empty. The read comes before frames_seen() so that the answer is on the bus when
            // the fence is sent.
            EXPECT_EQ(bus::received(r.channel), std::vector<std::string>{}) << r.what << ": " << last_error();
        }
        EXPECT_EQ(frames_seen(), r.wire) << r.what;
        if (r.call == FLOW_CONTROL) {
            // Done last because held_ids() finds the filters by stopping them.
            EXPECT_EQ(held_ids(r.channel), r.code ? std::vector<uint32_t>{} : std::vector<uint32_t>{1}) << r.what;
        }
    }
}

// ---- PassThruReadMsgs --------------------------------------------------------

TEST_F(BadInput, ReadMsgsArguments)
{
    // The channel is checked before the pointers, and the pointers before the timeout matters. An
    // empty queue differs from a bad argument in one more way: it sets the count to 0, while the
    // refused calls leave the caller's 3 in place.
    struct Row {
        const char *what;
        uint32_t channel;
        bool null_msg, null_count;
        uint32_t timeout;
        int code;
        const char *text;
        uint32_t count_after;
    } rows[] = {
        {"channel 0", 0, false, false, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, UNTOUCHED},
        {"channel 5", 5, false, false, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, UNTOUCHED},
        {"channel 0xFFFFFFFF", BIG, false, false, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, UNTOUCHED},
        {"free channel 4", 4, false, false, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, UNTOUCHED},
        {"channel 0, null pMsg", 0, true, false, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, UNTOUCHED},
        {"CAN null pMsg", 1, true, false, 0, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"CAN null pNumMsgs", 1, false, true, 0, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"ISO null pMsg", 2, true, false, 0, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"ISO null pNumMsgs", 2, false, true, 0, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"CAN timeout 0, empty", 1, false, false, 0, ERR_BUFFER_EMPTY, T_EMPTY, 0},
        {"ISO timeout 0, empty", 2, false, false, 0, ERR_BUFFER_EMPTY, T_EMPTY, 0},
        // a long timeout waits: the pointers are checked before any wait
        {"CAN timeout 0xFFFFFFFF, null pMsg", 1, true, false, BIG, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"ISO timeout 0xFFFFFFFF, null pNumMsgs", 2, false, true, BIG, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
        {"ISO timeout 0xC0000000, null pMsg", 2, true, false, 0xC0000000u, ERR_NULL_PARAMETER, T_NULL_READ, UNTOUCHED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Left full of guard bytes on purpose: none of these calls may store a record, so the
        // whole block must come back as it was.
        Records recs(3);
        auto pristine = recs.b.bytes();
        OutU32 count(3);
        arm();
        int rc = PassThruReadMsgs(r.channel, r.null_msg ? nullptr : recs.p(),
                                  r.null_count ? nullptr : count.p(), r.timeout);
        expect_result(r.what, rc, r.code, r.text);
        EXPECT_EQ(count.v(), r.count_after == UNTOUCHED ? 3u : r.count_after) << r.what;
        EXPECT_TRUE(count.b.guards_intact()) << r.what;
        EXPECT_EQ(recs.b.bytes(), pristine) << r.what << ": no record may be written";
        expect_unchanged(r.what);
    }
}

// The records' DataSize on entry means nothing to a read; only the count
// bounds what is written, and nothing lands behind the last record counted.
TEST_F(BadInput, ReadMsgsRecords)
{
    // The rows cover fewer messages waiting than asked for, and more. A read that has some but not
    // enough returns success with the smaller count once its timeout has passed; one whose count
    // is reached returns at once, whatever the timeout.
    struct Row {
        const char *what;
        uint32_t channel;
        uint32_t count_in;     // records the caller offers (0 means 1)
        int queued;            // frames waiting
        uint32_t count_after;
        uint32_t timeout = 100;
    } rows[] = {
        {"CAN count 0, two waiting", 1, 0, 2, 1},
        {"CAN count 1, three waiting", 1, 1, 3, 1},
        {"CAN count 2, three waiting", 1, 2, 3, 2},
        {"CAN count 3, one waiting", 1, 3, 1, 1},
        {"ISO count 0, two waiting", 2, 0, 2, 1},
        {"ISO count 2, three waiting", 2, 2, 3, 2},
        {"ISO count 3, one waiting", 2, 3, 1, 1},
        // the count is reached from the queue: a long timeout is no wait
        {"CAN count 2, three waiting, Timeout 0xFFFFFFFF", 1, 2, 3, 2, BIG},
        {"ISO count 0, two waiting, Timeout 0xFFFFFFFF", 2, 0, 2, 1, BIG},
        {"ISO count 2, three waiting, Timeout 0xC0000000", 2, 2, 3, 2, 0xC0000000u},
    };
    // Each row runs once with each of these sizes, which makes 70 reads. They are the limits
    // WriteMsgs checks, and none of them may influence a read.
    const uint32_t sizes_in[] = {0, 3, 4, 13, 4099, 4100, BIG};
    for (const Row &r : rows) {
        for (uint32_t size_in : sizes_in) {
            std::string what = std::string(r.what) + ", DataSize on entry " + std::to_string(size_in);
            SCOPED_TRACE(what);
            // A count of 0 is treated as 1, so there must be room for one record even when the
            // caller says 0.
            size_t offered = r.count_in ? r.count_in : 1;
            Records recs(offered);
            for (size_t i = 0; i < offered; i++) {
                // Sets DataSize to the value under test. The next line overwrites the identifier
                // and the pattern, so that every byte of Data which the library did not store can
                // be recognised.
                recs[i] = record(0, 0, size_in);
                memset(recs[i].Data, 0x5A, sizeof recs[i].Data);  // the caller's canary
            }
            auto pristine = recs.b.bytes();
            OutU32 count(r.count_in);
            // Empties the queue before this run's frames are sent, so that the messages counted
            // below are these and no others.
            PassThruIoctl(r.channel, CLEAR_RX_BUFFER, nullptr, nullptr);
            for (int q = 0; q < r.queued; q++)
                bus::raw_send(src_, q == 0 ? "7E8#0311223300000000" : "7E8#0244550000000000");
            arm();
            int rc = PassThruReadMsgs(r.channel, recs.p(), count.p(), r.timeout);
            EXPECT_EQ(rc, STATUS_NOERROR);
            EXPECT_EQ(count.v(), r.count_after);
            EXPECT_TRUE(count.b.guards_intact());
            EXPECT_TRUE(recs.b.guards_intact()) << "the guard record behind the array";
            // records past the count are the caller's, byte for byte
            auto now = recs.b.bytes();
            // The start of the first record that was not to be filled. With a count of 1 and three
            // records offered, records 2 and 3 and the guard record behind them are compared from
            // here on.
            size_t from = GUARD_BYTES + r.count_after * sizeof(PASSTHRU_MSG);
            EXPECT_TRUE(std::equal(now.begin() + (long)from, now.end(), pristine.begin() + (long)from));
            for (uint32_t k = 0; k < r.count_after && k < offered; k++) {
                const PASSTHRU_MSG &m = recs[k];
                // The first frame sent is 03 11 22 33, a single frame with 3 bytes; the later ones
                // are 02 44 55 with 2. The differing lengths show that messages arrive in order
                // and are not mixed up. On the CAN channel all 8 bytes count as data, hence 4 + 8
                // = 12 there.
                uint32_t payload = k == 0 ? 3 : 2;
                if (r.channel == 1) {
                    EXPECT_EQ(m.ProtocolID, CAN);
                    EXPECT_EQ(m.DataSize, 12u) << "a CAN record carries the whole frame";
                } else {
                    EXPECT_EQ(m.ProtocolID, ISO15765);
                    EXPECT_EQ(m.DataSize, payload + 4);
                    EXPECT_EQ(m.Data[payload + 4], 0x5A) << "bytes past the payload stay the caller's";
                    EXPECT_EQ(m.Data[sizeof m.Data - 1], 0x5A);
                }
                EXPECT_EQ(m.ExtraDataIndex, m.DataSize);
                EXPECT_EQ(bus::msg_id(m), 0x7E8u);
            }
            // the messages not asked for wait for the next read, in the
            // socket or read ahead; once they are read, all is as before
            std::vector<PASSTHRU_MSG> rest(8);
            // Room for 8, more than the 3 messages a row sends at most, so that surplus messages
            // would be seen as well.
            uint32_t more = (uint32_t)rest.size();
            int left = PassThruReadMsgs(r.channel, rest.data(), &more, 0);
            EXPECT_EQ(left, r.queued > (int)r.count_after ? STATUS_NOERROR : ERR_BUFFER_EMPTY);
            // With three queued and two read, exactly one must be left. Together with the count
            // above, this shows that a read drops nothing it was not asked for.
            EXPECT_EQ(more, (uint32_t)r.queued - r.count_after) << "messages lost or made up";
            // arm() ran while the frames still waited in the socket, outside the channel record.
            // With all of them read, the record must be as it was then: nothing left read ahead
            // and no event pending.
            expect_unchanged(what);
        }
    }
}

// ---- PassThruStartMsgFilter --------------------------------------------------

TEST_F(BadInput, StartMsgFilter)
{
    enum Effect { NONE, PASS_ADDED, FC_SET };
    // The rows with two faults fix the order of the checks: channel, null pointers, size of mask
    // and pattern, filter type, then the flow-control message. The limit of 16 applies to pass
    // filters; a flow-control filter is still accepted beside them and gets ID 17. Sizes above 4
    // are accepted, even 0xFFFFFFFF.
    struct Row {
        const char *what;
        uint32_t channel, type;
        bool null_mask, null_pattern, null_fc, null_id;
        uint32_t mask_size, pattern_size, fc_size;
        bool sixteen_first;  // the channel already has 16 pass filters
        int code;
        const char *text;
        Effect effect;
        uint32_t id = UNTOUCHED;  // *pFilterID after the call
    } rows[] = {
        {"channel 0", 0, PASS_FILTER, false, false, false, false, 4, 4, 4, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, NONE},
        {"channel 5", 5, PASS_FILTER, false, false, false, false, 4, 4, 4, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, NONE},
        {"channel 0xFFFFFFFF", BIG, FLOW_CONTROL_FILTER, false, false, false, false, 4, 4, 4, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, NONE},
        {"free channel 3", 3, PASS_FILTER, false, false, false, false, 4, 4, 4, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, NONE},
        {"channel 0, all null", 0, PASS_FILTER, true, true, true, true, 4, 4, 4, false, ERR_INVALID_CHANNEL_ID, T_CHANNEL, NONE},
        {"null mask", 1, PASS_FILTER, true, false, false, false, 4, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"null pattern", 1, PASS_FILTER, false, true, false, false, 4, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"null pFilterID", 1, PASS_FILTER, false, false, false, true, 4, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"FC, null mask", 2, FLOW_CONTROL_FILTER, true, false, false, false, 4, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"FC, null pFilterID", 2, FLOW_CONTROL_FILTER, false, false, false, true, 4, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"null pFilterID, short mask", 1, PASS_FILTER, false, false, false, true, 0, 4, 4, false, ERR_NULL_PARAMETER, T_NULL_FILTER, NONE},
        {"mask DataSize 0", 1, PASS_FILTER, false, false, false, false, 0, 4, 4, false, ERR_INVALID_MSG, T_FILTER_NO_ID, NONE},
        {"mask DataSize 3", 1, PASS_FILTER, false, false, false, false, 3, 4, 4, false, ERR_INVALID_MSG, T_FILTER_NO_ID, NONE},
        {"pattern DataSize 0", 1, PASS_FILTER, false, false, false, false, 4, 0, 4, false, ERR_INVALID_MSG, T_FILTER_NO_ID, NONE},
        {"pattern DataSize 3", 2, FLOW_CONTROL_FILTER, false, false, false, false, 4, 3, 4, false, ERR_INVALID_MSG, T_FILTER_NO_ID, NONE},
        {"BLOCK, mask DataSize 3", 1, BLOCK_FILTER, false, false, false, false, 3, 4, 4, false, ERR_INVALID_MSG, T_FILTER_NO_ID, NONE},
        {"type 0", 1, 0, false, false, false, false, 4, 4, 4, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE, NONE},
        {"type BLOCK", 1, BLOCK_FILTER, false, false, false, false, 4, 4, 4, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE, NONE},
        {"type 4", 2, 4, false, false, true, false, 4, 4, 4, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE, NONE},
        {"type 0xFFFFFFFF", 1, BIG, false, false, false, false, 4, 4, 4, false, ERR_NOT_SUPPORTED, T_FILTER_TYPE, NONE},
        {"FC, null flow-control message", 2, FLOW_CONTROL_FILTER, false, false, true, false, 4, 4, 4, false, ERR_NULL_PARAMETER, T_FC_NO_ADDR, NONE},
        {"FC, flow-control DataSize 0", 2, FLOW_CONTROL_FILTER, false, false, false, false, 4, 4, 0, false, ERR_NULL_PARAMETER, T_FC_NO_ADDR, NONE},
        {"FC, flow-control DataSize 3", 2, FLOW_CONTROL_FILTER, false, false, false, false, 4, 4, 3, false, ERR_NULL_PARAMETER, T_FC_NO_ADDR, NONE},
        {"17th pass filter", 1, PASS_FILTER, false, false, false, false, 4, 4, 4, true, ERR_EXCEEDED_LIMIT, T_FILTER_LIMIT, NONE},
        {"17th, FC still accepted", 1, FLOW_CONTROL_FILTER, false, false, false, false, 4, 4, 4, true, STATUS_NOERROR, SENTINEL, FC_SET, 17},

        {"PASS, null flow-control message", 1, PASS_FILTER, false, false, true, false, 4, 4, 4, false, STATUS_NOERROR, SENTINEL, PASS_ADDED, 1},
        {"PASS, DataSize 13", 1, PASS_FILTER, false, false, false, false, 13, 13, 0, false, STATUS_NOERROR, SENTINEL, PASS_ADDED, 1},
        {"PASS, DataSize 4099", 1, PASS_FILTER, false, false, false, false, 4099, 4099, 3, false, STATUS_NOERROR, SENTINEL, PASS_ADDED, 1},
        {"PASS, DataSize 4100", 2, PASS_FILTER, false, false, false, false, 4100, 4100, 4, false, STATUS_NOERROR, SENTINEL, PASS_ADDED, 1},
        {"PASS, DataSize 0xFFFFFFFF", 1, PASS_FILTER, false, false, false, false, BIG, BIG, BIG, false, STATUS_NOERROR, SENTINEL, PASS_ADDED, 1},
        {"FC, DataSize 4", 2, FLOW_CONTROL_FILTER, false, false, false, false, 4, 4, 4, false, STATUS_NOERROR, SENTINEL, FC_SET, 1},
        {"FC, DataSize 13", 2, FLOW_CONTROL_FILTER, false, false, false, false, 13, 13, 13, false, STATUS_NOERROR, SENTINEL, FC_SET, 1},
        {"FC, DataSize 4100", 1, FLOW_CONTROL_FILTER, false, false, false, false, 4100, 4100, 4100, false, STATUS_NOERROR, SENTINEL, FC_SET, 1},
        {"FC, DataSize 0xFFFFFFFF", 2, FLOW_CONTROL_FILTER, false, false, false, false, BIG, BIG, BIG, false, STATUS_NOERROR, SENTINEL, FC_SET, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // every row starts from fresh channels 1 and 2
        for (uint32_t c : {can_, iso_}) {
            PassThruIoctl(c, CLEAR_MSG_FILTERS, nullptr, nullptr);
            PassThruIoctl(c, CLEAR_RX_BUFFER, nullptr, nullptr);
        }
        if (r.sixteen_first)
            for (uint32_t i = 0; i < 16; i++) {
                // Patterns 0x100 to 0x10F. None of them is 0x7E8, the identifier that the filter
                // under test asks for.
                PASSTHRU_MSG m = record(CAN, 0x7FF, 4), p = record(CAN, 0x100 + i, 4);
                uint32_t fid;
                ASSERT_EQ(PassThruStartMsgFilter(r.channel, PASS_FILTER, &m, &p, nullptr, &fid), STATUS_NOERROR);
            }
        Records msgs(3);
        msgs[0] = record(CAN, 0x7FF, r.mask_size);
        msgs[1] = record(CAN, 0x7E8, r.pattern_size);
        // The padding flag is set on the flow-control message alone, which is how the check below
        // can tell that the filter kept that message's TxFlags.
        msgs[2] = record(CAN, 0x7E0, r.fc_size, ISO15765_FRAME_PAD);
        auto pristine = msgs.b.bytes();
        OutU32 id;
        arm();
        int rc = PassThruStartMsgFilter(r.channel, r.type, r.null_mask ? nullptr : &msgs[0],
                                        r.null_pattern ? nullptr : &msgs[1], r.null_fc ? nullptr : &msgs[2],
                                        r.null_id ? nullptr : id.p());
        expect_result(r.what, rc, r.code, r.text);
        EXPECT_TRUE(id.b.guards_intact()) << r.what;
        EXPECT_EQ(msgs.b.bytes(), pristine) << r.what << ": filter messages are only read";
        // For refused calls r.id is UNTOUCHED, so this line checks that no ID was stored as well
        // as which one was.
        EXPECT_EQ(id.v(), r.id) << r.what;
        if (r.effect == NONE) {
            expect_unchanged(r.what);
            continue;
        }
        // what the new filter does, as the channel's reader and the bus show it
        if (r.effect == PASS_ADDED) {
            // 0x7E9 differs from the pattern in the lowest bit and 0x123 in several, so a filter
            // that compared too few bits, or let everything pass, would fail here.
            EXPECT_EQ(passing(r.channel, {0x7E8, 0x123, 0x7E9}), std::vector<uint32_t>{0x7E8}) << r.what;
        } else if (r.channel == iso_) {
            // a message from the filter's unit is received, flow control going
            // to its flow-control identifier, padded as its TxFlags ask
            ASSERT_TRUE(kisotp::send(peer_, bus::payload(20, 0x20)));
            // 20 bytes do not fit a single frame: 6 go in the first frame, and the unit holds back
            // the other 14 until flow control reaches it. The message therefore arrives only if
            // the filter has set the right identifier.
            PASSTHRU_MSG m;
            uint32_t n = 1;
            EXPECT_EQ(PassThruReadMsgs(iso_, &m, &n, 2000), STATUS_NOERROR) << r.what << ": " << last_error();
            EXPECT_EQ(n, 1u) << r.what;
            EXPECT_EQ(bus::msg_id(m), 0x7E8u) << r.what;
            std::vector<std::string> fc;
            // The unit's own frames, sent on 0x7E8, are left out and just the library's flow
            // control remains.
            for (const can_frame &f : bus::raw_fenced(sniff_))
                if (f.can_id == 0x7E0)
                    fc.push_back(bus::frame_text(f));
            // 30 is "continue to send", followed by block size 0 and separation time 0; the five
            // zero bytes after it are the padding. Exactly one such frame is expected for the
            // whole message.
            EXPECT_EQ(fc, std::vector<std::string>{"7E0#3000000000000000"}) << r.what;
        }
        // the ID is the new filter's, beside those set before
        std::vector<uint32_t> held;
        for (uint32_t i = 1; i <= (r.sixteen_first ? 16u : 0u); i++)
            held.push_back(i);
        // The new filter has the highest ID, so adding it last keeps the list ascending as
        // held_ids() returns it.
        held.push_back(r.id);
        EXPECT_EQ(held_ids(r.channel), held) << r.what;
    }
}

// ---- PassThruStopMsgFilter ---------------------------------------------------

TEST_F(BadInput, StopMsgFilter)
{
    // SIXTEEN: pass filters 1..16 for 0x100..0x10F. FC_ONLY: a flow-control
    // filter, ID 1. FC_AND_TWO: the flow-control filter 1, pass filters 2 and
    // 3 for 0x100 and 0x101.
    enum Setup { BARE, SIXTEEN, FC_ONLY, FC_AND_TWO };
    const std::vector<uint32_t> ALL16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Takes the vector by value, so ALL16 itself stays whole, and keeps the order of the rest.
    // Stopping a filter does not renumber the others: without 8, the IDs are 1 to 7 and 9 to 16.
    auto without = [](std::vector<uint32_t> v, uint32_t id) {
        v.erase(std::remove(v.begin(), v.end(), id), v.end());
        return v;
    };
    struct Row {
        const char *what;
        Setup setup;
        uint32_t channel, filter;
        int code;
        const char *text;
        std::vector<uint32_t> held;  // the filter IDs in force afterwards
    } rows[] = {
        {"channel 0", BARE, 0, 1, ERR_INVALID_CHANNEL_ID, T_CHANNEL, {}},
        {"channel 5", BARE, 5, 0, ERR_INVALID_CHANNEL_ID, T_CHANNEL, {}},
        {"channel 0xFFFFFFFF", BARE, BIG, 1, ERR_INVALID_CHANNEL_ID, T_CHANNEL, {}},
        {"free channel 3", BARE, 3, 1, ERR_INVALID_CHANNEL_ID, T_CHANNEL, {}},
        {"filter 0, none set", BARE, 1, 0, STATUS_NOERROR, SENTINEL, {}},
        {"filter 1, none set", BARE, 1, 1, ERR_INVALID_FILTER_ID, T_FILTER_ID, {}},
        {"filter 17, none set", BARE, 2, 17, ERR_INVALID_FILTER_ID, T_FILTER_ID, {}},
        {"filter 0xFFFFFFFF, none set", BARE, 1, BIG, ERR_INVALID_FILTER_ID, T_FILTER_ID, {}},
        {"filter 17 of 16", SIXTEEN, 1, 17, ERR_INVALID_FILTER_ID, T_FILTER_ID, ALL16},
        {"filter 0xFFFFFFFF of 16", SIXTEEN, 1, BIG, ERR_INVALID_FILTER_ID, T_FILTER_ID, ALL16},
        {"filter 0 of 16, no FC", SIXTEEN, 1, 0, STATUS_NOERROR, SENTINEL, ALL16},
        {"filter 16 of 16", SIXTEEN, 1, 16, STATUS_NOERROR, SENTINEL, without(ALL16, 16)},
        {"filter 1 of 16", SIXTEEN, 1, 1, STATUS_NOERROR, SENTINEL, without(ALL16, 1)},
        {"filter 8 of 16", SIXTEEN, 2, 8, STATUS_NOERROR, SENTINEL, without(ALL16, 8)},
        {"filter 0, FC set", FC_ONLY, 2, 0, STATUS_NOERROR, SENTINEL, {}},
        {"filter 1, FC set", FC_ONLY, 2, 1, STATUS_NOERROR, SENTINEL, {}},
        {"filter 17, FC set", FC_ONLY, 2, 17, ERR_INVALID_FILTER_ID, T_FILTER_ID, {1}},
        {"filter 0xFFFFFFFF, FC set", FC_ONLY, 2, BIG, ERR_INVALID_FILTER_ID, T_FILTER_ID, {1}},
        {"filter 4, FC and two", FC_AND_TWO, 2, 4, ERR_INVALID_FILTER_ID, T_FILTER_ID, {1, 2, 3}},
        {"filter 3, FC and two", FC_AND_TWO, 2, 3, STATUS_NOERROR, SENTINEL, {1, 2}},
        {"filter 2, FC and two", FC_AND_TWO, 2, 2, STATUS_NOERROR, SENTINEL, {1, 3}},
        {"filter 1, FC and two", FC_AND_TWO, 2, 1, STATUS_NOERROR, SENTINEL, {2, 3}},
        {"filter 0, FC and two", FC_AND_TWO, 1, 0, STATUS_NOERROR, SENTINEL, {2, 3}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The channel that gets the row's filters. For the invalid or free channels 0, 3, 5 and
        // 0xFFFFFFFF it is channel 1, so the code below has a real channel on which to see that
        // nothing was stopped.
        uint32_t ch = r.channel <= 2 && r.channel ? r.channel : 1;
        for (uint32_t c : {can_, iso_}) {
            PassThruIoctl(c, CLEAR_MSG_FILTERS, nullptr, nullptr);
            PassThruIoctl(c, CLEAR_RX_BUFFER, nullptr, nullptr);
        }
        PASSTHRU_MSG mask = record(CAN, 0x7FF, 4), fc = record(CAN, 0x7E0, 4), pat;
        // `next` predicts the ID of the next filter: numbering starts at 1 again once
        // CLEAR_MSG_FILTERS has emptied the channel, which the assertions below rely on.
        uint32_t fid, next = 1;
        // Indexed by filter ID; 33 entries cover the IDs 1 to 32 that held_ids() tries. A 0 means
        // that the ID belongs to no pass filter, as with the flow-control filter.
        std::vector<uint32_t> pattern_of(33, 0);  // the pass filter IDs' patterns
        if (r.setup == FC_ONLY || r.setup == FC_AND_TWO) {
            pat = record(CAN, 0x7E8, 4);
            ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pat, &fc, &fid), STATUS_NOERROR);
            ASSERT_EQ(fid, next++);
        }
        int passes = r.setup == SIXTEEN ? 16 : r.setup == FC_AND_TWO ? 2 : 0;
        for (int i = 0; i < passes; i++) {
            pat = record(CAN, 0x100 + (uint32_t)i, 4);
            ASSERT_EQ(PassThruStartMsgFilter(ch, PASS_FILTER, &mask, &pat, nullptr, &fid), STATUS_NOERROR);
            ASSERT_EQ(fid, next);
            pattern_of[next++] = 0x100 + (uint32_t)i;
        }
        arm();
        expect_result(r.what, PassThruStopMsgFilter(r.channel, r.filter), r.code, r.text);
        // Refused calls must change nothing. A successful one is held to the same if as many
        // filters are in force afterwards as were set, which is next - 1: after 16 filters next is
        // 17, and stopping filter 0 without a flow-control filter leaves all 16.
        if (r.code) {
            expect_unchanged(r.what);
        } else if (r.held.size() == (size_t)(next - 1)) {
            expect_unchanged(r.what);  // filter 0 with no flow-control filter: nothing to stop
        }
        // the frames that pass are those of the pass filters still held;
        // on an ISO15765 channel only while no flow-control filter takes
        // reception to its own unit
        bool fc_held = (r.setup == FC_ONLY || r.setup == FC_AND_TWO) &&
                       std::find(r.held.begin(), r.held.end(), 1u) != r.held.end();
        // Skipped when the row has set no pass filters, and when an ISO channel still has its
        // flow-control filter, since 0x100 and 0x101 would then not reach the reader even with
        // their pass filters in force.
        if (passes && !(ch == iso_ && fc_held)) {
            std::vector<uint32_t> probes, want;
            for (int i = 0; i < passes; i++)
                probes.push_back(0x100 + (uint32_t)i);
            // Collects the patterns of the pass filters that are left. The flow-control filter's
            // entry is 0 and drops out.
            for (uint32_t id : r.held)
                if (pattern_of[id])
                    want.push_back(pattern_of[id]);
            // Sorted because passing() sends its probes in ascending order and returns them as
            // they arrive.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(passing(ch, probes), want) << r.what;
        }
        // Last step of the row: it stops each filter it finds. It comes after passing(), which
        // needs the filters in force.
        EXPECT_EQ(held_ids(ch), r.held) << r.what;
    }
}

// ---- PassThruIoctl -----------------------------------------------------------

TEST_F(BadInput, Ioctl)
{
    enum List { NO_LIST, LIST_NULL_PTR, LIST_EMPTY, LIST_TWO_RATES, LIST_BAD_RATE, LIST_BAD_PARAM, LIST_BAD_PARAM_HUGE, LIST_250K };
    enum Where { NOWHERE, IN, OUT, BOTH };
    // READ_VBATT is refused before the channel is looked at, so even channel 0 gets
    // ERR_NOT_SUPPORTED; for other requests the channel comes first. GET_CONFIG takes its list
    // from pOutput and SET_CONFIG from pInput, and a list on the wrong side counts as missing. A
    // null ConfigPtr is an error even with 0 parameters.
    struct Row {
        const char *what;
        uint32_t channel, ioctl;
        List list;
        Where where;
        int code;
        const char *text;
        uint32_t baud_after;  // of channel 1; 0: unchanged
        bool values_written;
    } rows[] = {
        {"channel 0, GET_CONFIG", 0, GET_CONFIG, LIST_TWO_RATES, OUT, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"channel 5, SET_CONFIG", 5, SET_CONFIG, LIST_250K, IN, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"channel 0xFFFFFFFF, CLEAR_RX_BUFFER", BIG, CLEAR_RX_BUFFER, NO_LIST, NOWHERE, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"free channel 3, CLEAR_TX_BUFFER", 3, CLEAR_TX_BUFFER, NO_LIST, NOWHERE, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"channel 0, ioctl 0", 0, 0, NO_LIST, NOWHERE, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"channel 5, ioctl 0xFFFFFFFF", 5, BIG, NO_LIST, NOWHERE, ERR_INVALID_CHANNEL_ID, T_CHANNEL, 0, false},
        {"channel 0, READ_VBATT", 0, READ_VBATT, NO_LIST, OUT, ERR_NOT_SUPPORTED, T_VBATT, 0, false},
        {"channel 5, READ_VBATT", 5, READ_VBATT, NO_LIST, OUT, ERR_NOT_SUPPORTED, T_VBATT, 0, false},
        {"channel 0xFFFFFFFF, READ_VBATT", BIG, READ_VBATT, NO_LIST, OUT, ERR_NOT_SUPPORTED, T_VBATT, 0, false},
        {"channel 1, READ_VBATT", 1, READ_VBATT, NO_LIST, OUT, ERR_NOT_SUPPORTED, T_VBATT, 0, false},
        {"ioctl 0", 1, 0, LIST_TWO_RATES, BOTH, ERR_INVALID_IOCTL_ID, T_IOCTL_ID, 0, false},
        {"ioctl 0xFFFFFFFF", 2, BIG, LIST_TWO_RATES, BOTH, ERR_INVALID_IOCTL_ID, T_IOCTL_ID, 0, false},
        {"ioctl FIVE_BAUD_INIT", 1, FIVE_BAUD_INIT, NO_LIST, NOWHERE, ERR_INVALID_IOCTL_ID, T_IOCTL_ID, 0, false},
        {"GET_CONFIG, null lists", 1, GET_CONFIG, NO_LIST, NOWHERE, ERR_NULL_PARAMETER, T_NULL_CONFIG, 0, false},
        {"GET_CONFIG, list at pInput", 1, GET_CONFIG, LIST_TWO_RATES, IN, ERR_NULL_PARAMETER, T_NULL_CONFIG, 0, false},
        {"SET_CONFIG, list at pOutput", 1, SET_CONFIG, LIST_250K, OUT, ERR_NULL_PARAMETER, T_NULL_CONFIG, 0, false},
        {"GET_CONFIG, NumOfParams 0, null ConfigPtr", 1, GET_CONFIG, LIST_NULL_PTR, OUT, ERR_NULL_PARAMETER, T_NULL_CONFIG, 0, false},
        {"SET_CONFIG, NumOfParams 0, null ConfigPtr", 2, SET_CONFIG, LIST_NULL_PTR, IN, ERR_NULL_PARAMETER, T_NULL_CONFIG, 0, false},
        {"GET_CONFIG, NumOfParams 0", 1, GET_CONFIG, LIST_EMPTY, OUT, STATUS_NOERROR, SENTINEL, 0, false},
        {"SET_CONFIG, NumOfParams 0", 1, SET_CONFIG, LIST_EMPTY, IN, STATUS_NOERROR, SENTINEL, 0, false},
        {"GET_CONFIG, two entries", 1, GET_CONFIG, LIST_TWO_RATES, OUT, STATUS_NOERROR, SENTINEL, 0, true},
        {"SET_CONFIG, rate 0xFFFFFFFF", 1, SET_CONFIG, LIST_BAD_RATE, IN, ERR_INVALID_IOCTL_VALUE, T_RATE_VALUE, 0, false},
        {"SET_CONFIG, parameter 0xFFFFFFFF", 1, SET_CONFIG, LIST_BAD_PARAM, IN, ERR_NOT_SUPPORTED, T_PARAMETER, 0, false},
        {"GET_CONFIG, bad first of 0xFFFFFFFF", 1, GET_CONFIG, LIST_BAD_PARAM_HUGE, OUT, ERR_NOT_SUPPORTED, T_PARAMETER, 0, false},
        {"SET_CONFIG, 250000", 1, SET_CONFIG, LIST_250K, IN, STATUS_NOERROR, SENTINEL, 250000, false},
        {"CLEAR_TX_BUFFER, null pointers", 1, CLEAR_TX_BUFFER, NO_LIST, NOWHERE, STATUS_NOERROR, SENTINEL, 0, false},
        {"CLEAR_RX_BUFFER, null pointers", 2, CLEAR_RX_BUFFER, NO_LIST, NOWHERE, STATUS_NOERROR, SENTINEL, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Room for two entries, with guard bytes directly behind the second, so a call that went
        // on to a third would read or write there.
        Block entries(2 * sizeof(SCONFIG));
        SCONFIG *e = entries.as<SCONFIG>();
        Block listb(sizeof(SCONFIG_LIST));
        SCONFIG_LIST *list = listb.as<SCONFIG_LIST>();
        list->ConfigPtr = e;
        // DATA_RATE is a valid parameter and UNTOUCHED no rate that was set, so a value stored by
        // GET_CONFIG is visible in both entries. The cases below change just what their list
        // needs.
        e[0] = {DATA_RATE, UNTOUCHED};
        e[1] = {DATA_RATE, UNTOUCHED};
        switch (r.list) {
        case NO_LIST: break;
        case LIST_NULL_PTR: list->NumOfParams = 0, list->ConfigPtr = nullptr; break;
        case LIST_EMPTY: list->NumOfParams = 0; break;
        case LIST_TWO_RATES: list->NumOfParams = 2; break;
        case LIST_BAD_RATE: list->NumOfParams = 1, e[0].Value = BIG; break;
        case LIST_BAD_PARAM: list->NumOfParams = 2, e[0] = {BIG, 500000}; break;
        // The count claims far more entries than exist, and the first one is refused. The call
        // must stop there: going on would walk out of the two entries.
        case LIST_BAD_PARAM_HUGE: list->NumOfParams = BIG, e[0] = {ISO15765_BS, 0}; break;  // none on CAN
        case LIST_250K: list->NumOfParams = 1, e[0].Value = 250000; break;
        }
        auto pristine_list = listb.bytes(), pristine_entries = entries.bytes();
        // Without a list, the entries' memory is passed as a plain buffer when a pointer is
        // wanted. In the READ_VBATT rows this is the output that must stay as it was.
        void *in = r.where == IN || r.where == BOTH ? (r.list == NO_LIST ? (void *)e : (void *)list) : nullptr;
        void *out = r.where == OUT || r.where == BOTH ? (r.list == NO_LIST ? (void *)e : (void *)list) : nullptr;
        arm();
        expect_result(r.what, PassThruIoctl(r.channel, r.ioctl, in, out), r.code, r.text);
        EXPECT_TRUE(listb.guards_intact()) << r.what;
        EXPECT_TRUE(entries.guards_intact()) << r.what;
        EXPECT_EQ(listb.bytes(), pristine_list) << r.what << ": the list itself is only read";
        if (r.values_written) {
            EXPECT_EQ(e[0].Value, 500000u) << "the rate the channel was connected with";
            EXPECT_EQ(e[1].Value, 500000u);
            EXPECT_EQ(e[0].Parameter, DATA_RATE);
            EXPECT_EQ(e[1].Parameter, DATA_RATE);
        } else {
            // Also true of a successful SET_CONFIG, which reads its entries and writes nothing
            // back.
            EXPECT_EQ(entries.bytes(), pristine_entries) << r.what << ": no entry may be written";
        }
        // Rows with a rate here changed the channel on purpose, so the snapshot cannot be compared
        // and the rate is read back instead. The change outlives the row: the one that expects
        // 500000 from GET_CONFIG has to stay above it in the table.
        if (!r.baud_after) {
            expect_unchanged(r.what);
            continue;
        }
        SCONFIG now = {DATA_RATE, UNTOUCHED};
        SCONFIG_LIST get = {1, &now};
        EXPECT_EQ(PassThruIoctl(r.channel, GET_CONFIG, nullptr, &get), STATUS_NOERROR);
        EXPECT_EQ(now.Value, r.baud_after) << r.what << ": the rate GET_CONFIG reports";
    }
}

// ---- Every function on a closed device --------------------------------------

TEST_F(BadInput, ClosedDevice)
{
    // Before the first open of a fresh process the state is all zero too; after
    // a close the channel records keep everything but in_use and sock.
    ASSERT_EQ(PassThruClose(1), STATUS_NOERROR);
    // One set of buffers serves all rows and is not refilled between them. That works because no
    // row may write to them; a call that does makes the checks of the rows after it fail too.
    Records recs(2);
    PASSTHRU_MSG *m = recs.p();
    m[0] = record(CAN, 0x7E0, 8);
    m[1] = record(CAN, 0x7FF, 4);
    Block ver[3] = {Block(10), Block(16), Block(6)};
    SCONFIG cfg[1] = {{DATA_RATE, UNTOUCHED}};
    SCONFIG_LIST list = {1, cfg};
    // Also handed over as the count in the read and write rows, where it claims 0xDEADBEEF records
    // although there are two. The closed channel must be noticed before the count is used.
    OutU32 out;
    struct Row {
        const char *what;
        // Holds the call back until the loop has armed the row. The captured references reach the
        // buffers declared above, which outlive the table.
        std::function<int()> call;
        int code;
        const char *text;
    } rows[] = {
        {"Close", [] { return PassThruClose(1); }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"ReadVersion", [&] { return PassThruReadVersion(1, ver[0].as<char>(), ver[1].as<char>(), ver[2].as<char>()); },
         ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"Connect", [&] { return PassThruConnect(1, CAN, 0, 500000, out.p()); }, ERR_INVALID_DEVICE_ID, T_NOT_OPEN},
        {"Disconnect 1", [] { return PassThruDisconnect(1); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"WriteMsgs", [&] { return PassThruWriteMsgs(1, m, out.p(), 0); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"WriteMsgs ISO", [&] { return PassThruWriteMsgs(2, m, out.p(), 0); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"ReadMsgs", [&] { return PassThruReadMsgs(1, m, out.p(), 0); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"ReadMsgs ISO", [&] { return PassThruReadMsgs(2, m, out.p(), 10); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"StartMsgFilter", [&] { return PassThruStartMsgFilter(1, PASS_FILTER, &m[1], &m[0], nullptr, out.p()); },
         ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"StopMsgFilter", [] { return PassThruStopMsgFilter(1, 0); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"Ioctl GET_CONFIG", [&] { return PassThruIoctl(1, GET_CONFIG, nullptr, &list); }, ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"Ioctl CLEAR_MSG_FILTERS", [] { return PassThruIoctl(2, CLEAR_MSG_FILTERS, nullptr, nullptr); },
         ERR_INVALID_CHANNEL_ID, T_CHANNEL},
        {"Ioctl READ_VBATT", [&] { return PassThruIoctl(1, READ_VBATT, nullptr, out.p()); }, ERR_NOT_SUPPORTED, T_VBATT},
        {"GetLastError", [&] { return PassThruGetLastError(nullptr); }, ERR_NULL_PARAMETER, SENTINEL},
    };
    auto pristine = recs.b.bytes();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        arm();
        // r.call() is an argument and so runs to its end before expect_result() asks for the text.
        expect_result(r.what, r.call(), r.code, r.text);
        expect_unchanged(r.what);
        // The output integer, the records, the configuration entry and the version buffers are
        // looked at after every row, whichever of them the call was given.
        EXPECT_EQ(out.v(), UNTOUCHED) << r.what;
        EXPECT_TRUE(out.b.guards_intact()) << r.what;
        EXPECT_EQ(recs.b.bytes(), pristine) << r.what;
        EXPECT_EQ(cfg[0].Value, UNTOUCHED) << r.what;
        for (Block &b : ver)
            EXPECT_TRUE(b.guards_intact() && b.as<char>()[0] == (char)GUARD) << r.what;
        // A read and two writes are among the calls, and with the device closed none of them may
        // put a frame on the bus. The fence makes sure that a frame sent before the call returned
        // would be seen.
        EXPECT_EQ(frames_seen(), std::vector<std::string>{}) << r.what;
    }
}

}  // namespace
