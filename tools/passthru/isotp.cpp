// passthru isotp send|recv -t TX -r RX ...: one ISO 15765 message out (hex
// from the arguments or standard input), or N messages in, printed.

#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "passthru.h"

// Sends one ISO 15765 message or prints received ones, over a link to a single unit. Both
// directions fill the same iso_link from the options, and both need TX and RX, since the link sets
// up flow control as well as the receive filter. Arguments and input are checked before iso_open()
// loads the library. Each direction ends in finish(), which does not return, so the send branch
// cannot run on into the receive code.
int cmd_isotp(int argc, char **argv)
{
    if (argc < 2 || (strcmp(argv[1], "send") && strcmp(argv[1], "recv")))
        usage_error("isotp: 'send' or 'recv'?");
    bool send = !strcmp(argv[1], "send");
    iso_link l;
    bool have_tx = false;
    long count = 1, timeout = 0;
    int c;
    // After the shift argv[0] is the direction word, which getopt skips as a program name and the
    // error below prints.
    argc--;  // options follow "send" or "recv"
    argv++;
    while ((c = getopt(argc, argv, "t:r:pn:T:h")) != -1) {
        switch (c) {
        case 't': l.tx = id_arg('t', optarg); have_tx = true; break;
        case 'r':
            if (!l.rx.empty())
                usage_error("isotp: one -r");
            l.rx.push_back(id_arg('r', optarg));
            break;
        case 'p': l.pad = true; break;
        // 0 means no limit for recv.
        case 'n': count = number_arg('n', optarg, 0, LONG_MAX); break;
        case 'T': timeout = number_arg('T', optarg, 0, 86400000); break;
        case 'h': print_usage(stdout); exit(0);
        default: usage_error("isotp: bad option");
        }
    }
    if (!have_tx || l.rx.empty())
        usage_error("isotp %s needs -t TX and -r RX", argv[0]);

    if (send) {
        std::vector<uint8_t> data;
        if (optind < argc) {
            data = hex_args(argc, argv, optind);
        } else {
            // Standard input is read to its end before the link opens, so a bad line costs no
            // device access.
            char buf[4096];
            while (fgets(buf, sizeof buf, stdin))
                if (!parse_hex(buf, &data))
                    usage_error("stdin: not hex bytes");
        }
        iso_open(&l);
        iso_write(l, data.data(), data.size());
        finish(0);
    }
    if (optind != argc)
        usage_error("isotp recv takes no data");
    iso_open(&l);
    static PASSTHRU_MSG m;
    const canid &rx = l.rx[0];
    for (long got = 0; count == 0 || got < count; got++) {
        // The deadline is set anew for each message: -T 1500 at 100.0 s gives 101.5. Without -T,
        // 1e300 is never reached.
        double deadline = timeout ? mono_s() + (double)timeout / 1000 : 1e300;
        if (iso_read(l, &m, deadline) < 0) {
            fprintf(stderr, "passthru: no message from ");
            print_id(stderr, rx.id, rx.ext);
            fprintf(stderr, " within %ld ms\n", timeout);
            finish(EXIT_J2534);
        }
        print_payload(stdout, msg_id(m), rx.ext, "  ", m.Data + 4, m.DataSize - 4);
    }
    finish(0);
}
