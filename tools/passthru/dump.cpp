// passthru dump [-n N] [-t] [-f ID:MASK]...: every frame a CAN channel
// receives, printed as candump prints it, until ^C or N frames.

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "passthru.h"

// Prints the frames of one raw CAN channel as they arrive, in batches of up to 32. Options are
// parsed in full and the filters kept in a vector, because a filter needs an open channel and a
// bad option should end the command before any library is loaded. The read loop then runs until
// the count is met, a signal sets g_stop or a read fails. Filter ids are not kept, since finish()
// closes the device and every channel with it.
static void pass_filter(j2534_ulong ch, uint32_t id, uint32_t mask)
{
    PASSTHRU_MSG m = make_msg(CAN, mask, nullptr, 0), p = make_msg(CAN, id, nullptr, 0);
    j2534_ulong fid;
    CALL(PassThruStartMsgFilter, ch, PASS_FILTER, &m, &p, nullptr, &fid);
}

int cmd_dump(int argc, char **argv)
{
    long count = 0;
    bool stamps = false;
    struct filt {
        uint32_t id, mask;
    };
    std::vector<filt> filters;
    int c;
    while ((c = getopt(argc, argv, "n:tf:h")) != -1) {
        switch (c) {
        case 'n': {
            char *end;
            count = strtol(optarg, &end, 10);
            // 0 stands for "no limit" in the loop below, so an explicit 0 is refused; an empty
            // argument also parses as 0 and ends here.
            if (*end || count < 1)
                usage_error("-n %s: want a count of 1 or more", optarg);
            break;
        }
        case 't': stamps = true; break;
        case 'f': {
            const char *colon = strchr(optarg, ':');
            canid a, b;
            if (!colon || !parse_canid(optarg, (size_t)(colon - optarg), &a) ||
                !parse_canid(colon + 1, strlen(colon + 1), &b))
                usage_error("-f %s: want ID:MASK in hex, e.g. 7E8:7FF", optarg);
            if (filters.size() == 16)
                usage_error("-f: at most 16 filters");
            filters.push_back({a.id, b.id});
            break;
        }
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("dump: bad option");
        }
    }
    if (optind != argc)
        usage_error("dump takes no arguments");

    device_open();
    j2534_ulong ch = connect(CAN);
    for (auto &f : filters)
        pass_filter(ch, f.id, f.mask);

    // candump's interface column: the name PassThruOpen was given, "-" for none
    const char *ifname = ifname_given() ? ifname_given() : "-";
    static PASSTHRU_MSG msgs[32];
    long seen = 0;
    while (!g_stop && (count == 0 || seen < count)) {
        j2534_ulong n = 32;
        // Never asks for more than is still owed: with -n 40, a full first read of 32 leaves 8 for
        // the next.
        if (count && count - seen < (long)n)
            n = (j2534_ulong)(count - seen);
        // n goes in as the room in msgs and comes back as the number of records read. The 200 ms
        // limit lets the loop look at g_stop on a quiet bus.
        j2534_status st = api.PassThruReadMsgs(ch, msgs, &n, 200);
        for (j2534_ulong i = 0; i < n; i++) {
            const PASSTHRU_MSG &m = msgs[i];
            // The first 4 bytes of Data hold the identifier, so a DataSize of 12 means 8 payload
            // bytes. The test keeps the unsigned subtraction from wrapping on a shorter record.
            size_t len = m.DataSize >= 4 ? m.DataSize - 4 : 0;
            if (stamps)  // candump -t's place; the record's milliseconds as s.ms
                printf(" (%u.%03u)", m.Timestamp / 1000, m.Timestamp % 1000);
            printf("  %s  ", ifname);
            print_payload(stdout, msg_id(m), m.TxFlags & CAN_29BIT_ID, "   ", m.Data + 4, len);
            seen++;
        }
        if (st == STATUS_NOERROR || st == ERR_TIMEOUT || st == ERR_BUFFER_EMPTY)
            continue;
        if (g_stop)  // ^C ends the wait with ERR_FAILED
            break;
        j2534_fail("PassThruReadMsgs", st);
    }
    // ^C counts as a normal end here, so it exits with 0, as a met count does.
    finish(0);
}
