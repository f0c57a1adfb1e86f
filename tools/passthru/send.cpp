// passthru send FRAME...: CAN frames in cansend notation, all in one
// PassThruWriteMsgs call on a CAN channel.

#include <vector>

#include "passthru.h"

int cmd_send(int argc, char **argv)
{
    if (argc < 2)
        usage_error("send: which frames? e.g. passthru send 123#DEADBEEF");
    std::vector<PASSTHRU_MSG> msgs;
    for (int i = 1; i < argc; i++) {
        can_frame f;
        if (!parse_canframe(argv[i], &f))
            usage_error("'%s': not a frame (123#DEADBEEF, 12345678#11, 123#R)", argv[i]);
        msgs.push_back(frame_to_msg(f));
    }
    device_open();
    j2534_ulong ch = connect(CAN);
    j2534_ulong n = (j2534_ulong)msgs.size();
    j2534_status st = api.PassThruWriteMsgs(ch, msgs.data(), &n, 1000);
    if (st != STATUS_NOERROR) {
        if (n)
            fprintf(stderr, "passthru: %u of %zu frames sent\n", n, msgs.size());
        j2534_fail("PassThruWriteMsgs", st);
    }
    finish(0);
}
