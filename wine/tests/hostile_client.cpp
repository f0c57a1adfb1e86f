// A client that lies, for the helper's side of the wire: after the hello, counts and sizes
// that do not match what the request carries. Each case states what must hold: the child
// answers ERR_FAILED or the library's own code, or closes; it allocates nothing for a count
// it was not given the bytes of (run the helper under a small `ulimit -v`, and built with
// ASan and UBSan); and the helper still serves the next client.
//
// Usage: talvo-wine-hostile-client PORT TOKEN_FILE     (exit 0: every case held)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "helper/helper.h"

extern "C" {
#include "dll/hello.h"
}

namespace {

int g_port, g_failed;
char g_token[TP_TOKEN_HEX];

// A connection past the hello, proven as the DLL proves itself, or -1.
int linked()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)g_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) || hello_client(fd, g_token) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer's status, or 1000 when the child closed the connection instead.
int32_t ask(int fd, tb_req q, const std::vector<unsigned char> &body, uint32_t claimed = 0)
{
    q.size = claimed ? claimed : (uint32_t)(sizeof q + body.size());
    q.tag = 7;
    if (send_all(fd, &q, sizeof q) || (!body.empty() && send_all(fd, body.data(), body.size())))
        return 1000;
    if (claimed)
        shutdown(fd, SHUT_WR);  // the rest never comes
    tb_rsp r;
    if (recv_all(fd, &r, sizeof r) || r.size < sizeof r || r.tag != 7)
        return 1000;
    std::vector<unsigned char> rest(r.size - sizeof r);
    if (recv_all(fd, rest.data(), rest.size()))
        return 1000;
    return r.status;
}

void check(bool ok, const char *what)
{
    printf("hostile client: %s: %s\n", what, ok ? "held" : "FAILED");
    g_failed += !ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: talvo-wine-hostile-client PORT TOKEN_FILE\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    FILE *f = fopen(argv[2], "r");
    if (!f || fread(g_token, 1, sizeof g_token, f) != sizeof g_token)
        return 2;
    fclose(f);
    std::vector<unsigned char> none;
    std::vector<unsigned char> rec(TB_MSG_HEAD + 8, 0);
    uint32_t ds = 5000;
    memcpy(rec.data() + 16, &ds, 4);  // a record whose DataSize is over 4128

    struct hostile_case {
        const char *what;
        tb_req q;
        std::vector<unsigned char> body;
        uint32_t claimed;
        bool answer_failed;  // ERR_FAILED (the malformed request) rather than a close
    } cases[] = {
        {"GET_CONFIG NumOfParams 0xFFFFFFFF with a NULL list: the library's answer",
         {0, TB_IOCTL, 0, TB_NULL_INPUT, {1, GET_CONFIG, 0xFFFFFFFFu, 0}}, none, 0, false},
        {"GET_CONFIG NumOfParams 0xFFFFFFFF with NULL entries: the library's answer",
         {0, TB_IOCTL, 0, TB_NULL_LIST, {1, GET_CONFIG, 0xFFFFFFFFu, 0}}, none, 0, false},
        {"GET_CONFIG 0x20000000 entries, none carried: refused",
         {0, TB_IOCTL, 0, 0, {1, GET_CONFIG, 0x20000000u, 0}}, none, 0, true},
        {"SET_CONFIG 3 entries, 2 carried: refused",
         {0, TB_IOCTL, 0, 0, {1, SET_CONFIG, 3, 0}}, std::vector<unsigned char>(16, 0), 0, true},
        {"a write of 0xFFFFFFFF records: refused",
         {0, TB_WRITE, 0, 0, {1, 0xFFFFFFFFu, 0, 0}}, rec, 0, true},
        {"a write of 2 records, 1 carried: refused",
         {0, TB_WRITE, 0, 0, {1, 2, 0, 0}}, std::vector<unsigned char>(TB_MSG_HEAD, 0), 0, true},
        {"a record with DataSize 5000: refused",
         {0, TB_WRITE, 0, 0, {1, 1, 0, 0}}, rec, 0, true},
        {"a read of 0xFFFFFFFF records: refused",
         {0, TB_READ, 0, 0, {1, 0xFFFFFFFFu, 0, 0}}, none, 0, true},
        {"a device name without its NUL: refused",
         {0, TB_OPEN, 0, 0, {0, 0, 0, 0}}, std::vector<unsigned char>(40, 'x'), 0, true},
        {"a filter of three records, one carried: refused",
         {0, TB_START_FILTER, 0, 0, {1, PASS_FILTER, 0, 0}}, std::vector<unsigned char>(TB_MSG_HEAD, 0), 0, true},
        {"a write with zero records and a NULL list: the library's answer",
         {0, TB_WRITE, 0, TB_NULL_MSGS, {1, 0, 0, 0}}, none, 0, false},
        {"a request of 0xFFFFFFFF bytes: closed",
         {0, TB_READ_VERSION, 0, 0, {1, 0, 0, 0}}, none, 0xFFFFFFFFu, false},
        {"a request of 200 000 bytes that ends after its head: closed",
         {0, TB_READ_VERSION, 0, 0, {1, 0, 0, 0}}, none, 200000, false},
        {"an unknown op: refused",
         {0, 99, 0, 0, {0, 0, 0, 0}}, none, 0, false},
    };
    int fd = linked();
    check(fd >= 0, "the helper serves a client");
    if (fd < 0)
        return 1;
    tb_req open_q = {0, TB_OPEN, 0, 0, {0, 0, 0, 0}};
    check(ask(fd, open_q, std::vector<unsigned char>{'v', 'c', 'a', 'n', '0', 0}) == 0, "PassThruOpen");
    tb_req connect_q = {0, TB_CONNECT, 0, 0, {1, CAN, 0, 500000}};
    check(ask(fd, connect_q, none) == 0, "PassThruConnect");
    for (auto &c : cases) {
        int32_t st = ask(fd, c.q, c.body, c.claimed);
        bool closed = st == 1000;
        bool ok = c.answer_failed ? st == ERR_FAILED : c.claimed ? closed : !closed;
        if (c.q.op == 99)
            ok = st == ERR_FAILED || closed;
        check(ok, c.what);
        // the child is alive and answers, else (after a close) a new client is served
        if (closed) {
            close(fd);
            fd = linked();
            check(fd >= 0, "  and the next client is served");
            if (fd < 0)
                return 1;
            check(ask(fd, open_q, std::vector<unsigned char>{'v', 'c', 'a', 'n', '0', 0}) == 0 &&
                      ask(fd, connect_q, none) == 0, "  and opens a channel");
        } else {
            tb_req v = {0, TB_READ_VERSION, 0, 0, {1, 0, 0, 0}};
            check(ask(fd, v, none) == 0, "  and the child still answers");
        }
    }
    close(fd);
    printf("hostile client: %d failed\n", g_failed);
    return g_failed ? 1 : 0;
}
