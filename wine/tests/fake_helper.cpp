// A helper that lies, for the DLL's side of the wire (wintest --hostile): it passes the
// hello, then answers each request as the case its first argument names (the channel, or
// the device for PassThruReadVersion) tells: more records than asked, a DataSize of 5000, a
// text longer than any buffer, an answer cut short, ... The DLL must end the link with
// ERR_DEVICE_NOT_CONNECTED and write nothing past the caller's buffers.
//
// Usage: talvo-wine-fake-helper PORT TOKEN_FILE     (prints "listening" once it listens)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "helper/hello.h"
#include "helper/helper.h"

namespace {

// the case numbers wintest.c's hostile() uses, as channel or device IDs
enum {
    C_MANY_RECORDS = 1,  // a one-record read answered with 64 records
    C_DATASIZE,          // a record with DataSize 5000 (for a two-record read: it fits the answer)
    C_LONG_TEXT,         // a failing read with a 300-byte text
    C_SHORT_ANSWER,      // a head that promises a record, the record's head alone, then the end
    C_COUNT_NO_RECORDS,  // a count of 1 and no record after it
    C_WRITE_COUNT,       // a one-record write answered "2 sent"
    C_LONG_VERSION,      // version texts of 100 bytes
    C_MORE_CONFIG,       // GET_CONFIG of one entry answered with two
    C_NULL_VERSION,      // "done" to a PassThruReadVersion with NULL arguments
    C_VALUE_NO_OUTPUT,   // an IOCTL value for a NULL pOutput
    C_WRONG_TAG,         // an answer to no request
    C_GONE_IN_WRITE,     // the link ends during a write
    C_LONG_BODY,         // 64 KiB after the head of an answer that carries nothing
};

// The real helper's hello: the fake proves itself with the token, as the helper does.
bool hello(int fd, const std::string &token)
{
    return token.size() == TP_TOKEN_HEX && hello_serve_blocking(fd, token.data(), 5000) == 0;
}

void answer(int fd, const tb_req &q, int32_t status, uint32_t flags, uint32_t r0, const std::string &text,
            const std::vector<unsigned char> &body)
{
    tb_rsp h = {(uint32_t)(sizeof h + text.size() + body.size()), q.tag, status, flags, r0, (uint32_t)text.size()};
    std::vector<unsigned char> out((const unsigned char *)&h, (const unsigned char *)(&h + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), body.begin(), body.end());
    send_all(fd, out.data(), out.size());
}

std::vector<unsigned char> records(uint32_t count, uint32_t data_size)
{
    std::vector<unsigned char> b;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t head[6] = {CAN, 0, 0, 0, data_size, 0};
        b.insert(b.end(), (unsigned char *)head, (unsigned char *)(head + 6));
        b.insert(b.end(), data_size, 0x5A);
    }
    return b;
}

void serve(int fd, const std::string &token)
{
    if (!hello(fd, token))
        return;
    for (;;) {
        tb_req q;
        if (recv_all(fd, &q, sizeof q) || q.size < sizeof q || q.size > TB_MAX_SIZE)
            return;
        std::vector<unsigned char> body(q.size - sizeof q);
        if (recv_all(fd, body.data(), body.size()))
            return;
        std::string none;
        switch (q.op == TB_OPEN ? 0 : q.a[0]) {
        case 0: answer(fd, q, 0, TB_TEXT_SET, 1, none, {}); break;
        case C_MANY_RECORDS: answer(fd, q, 0, TB_COUNT_SET, 64, none, records(64, 12)); break;
        case C_DATASIZE: answer(fd, q, 0, TB_COUNT_SET, 1, none, records(1, 5000)); break;
        case C_LONG_TEXT: answer(fd, q, ERR_TIMEOUT, TB_TEXT_SET, 0, std::string(300, 'x'), {}); break;
        case C_SHORT_ANSWER: {
            std::vector<unsigned char> rec = records(1, 8);
            tb_rsp h = {(uint32_t)(sizeof h + rec.size()), q.tag, 0, TB_COUNT_SET, 1, 0};
            send_all(fd, &h, sizeof h);
            send_all(fd, rec.data(), TB_MSG_HEAD);
            return;
        }
        case C_COUNT_NO_RECORDS: answer(fd, q, 0, TB_COUNT_SET, 1, none, {}); break;
        case C_WRITE_COUNT: answer(fd, q, 0, TB_COUNT_SET, q.a[1] + 1, none, {}); break;
        case C_LONG_VERSION: {
            std::string t(100, 'v');
            std::vector<unsigned char> b;
            for (int i = 0; i < 3; i++) {
                b.insert(b.end(), t.begin(), t.end());
                b.push_back(0);
            }
            answer(fd, q, 0, 0, 0, none, b);
            break;
        }
        case C_MORE_CONFIG: answer(fd, q, 0, 0, 0, none, std::vector<unsigned char>(2 * sizeof(SCONFIG), 0x77)); break;
        case C_NULL_VERSION: {
            static const char v[] = "fake\0fake\0" "04.04";
            answer(fd, q, 0, 0, 0, none, std::vector<unsigned char>(v, v + sizeof v));
            break;
        }
        case C_VALUE_NO_OUTPUT: answer(fd, q, 0, TB_VALUE_SET, 12000, none, {}); break;
        case C_WRONG_TAG: {
            tb_req other = q;
            other.tag = q.tag + 1000;
            answer(fd, other, 0, 0, 0, none, {});
            break;
        }
        case C_LONG_BODY: answer(fd, q, 0, 0, 0, none, std::vector<unsigned char>(65536, 0x55)); break;
        case C_GONE_IN_WRITE:
        default: return;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: talvo-wine-fake-helper PORT TOKEN_FILE\n");
        return 2;
    }
    FILE *f = fopen(argv[2], "r");
    char tok[TP_TOKEN_HEX + 1] = "";
    if (!f || fread(tok, 1, TP_TOKEN_HEX, f) != TP_TOKEN_HEX) {
        fprintf(stderr, "talvo-wine-fake-helper: no token in %s\n", argv[2]);
        return 1;
    }
    fclose(f);
    signal(SIGCHLD, SIG_IGN);
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(argv[1]));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr *)&sa, sizeof sa) || listen(l, 16)) {
        perror("talvo-wine-fake-helper");
        return 1;
    }
    printf("talvo-wine-fake-helper: listening\n");
    fflush(stdout);
    for (;;) {
        int fd = accept(l, nullptr, nullptr);
        if (fd < 0)
            continue;
        if (fork() == 0) {
            close(l);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serve(fd, tok);
            shutdown(fd, SHUT_RDWR);
            _exit(0);
        }
        close(fd);
    }
}
