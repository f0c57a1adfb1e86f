/*
 * read_vin: the smallest useful J2534 client. It asks the engine control
 * unit (request 7E0, response 7E8) for its VIN with UDS ReadDataByIdentifier
 * F190 over ISO 15765 and prints it.
 *
 *   cc read_vin.c $(pkg-config --cflags --libs talvo-j2534) -o read_vin
 *   ./read_vin [IFNAME]        (default: the first CAN interface)
 *
 * Exit: 0 VIN printed, 1 a PassThru call failed, 2 no usable answer.
 */
#include <stdio.h>
#include <string.h>

#include <j2534.h>

static void set_id(PASSTHRU_MSG *m, unsigned long id)
{
    m->Data[0] = (unsigned char)(id >> 24);
    m->Data[1] = (unsigned char)(id >> 16);
    m->Data[2] = (unsigned char)(id >> 8);
    m->Data[3] = (unsigned char)id;
}

static int failed(const char *call, j2534_status st)
{
    char text[256];
    PassThruGetLastError(text);
    fprintf(stderr, "read_vin: %s: status %d: %s\n", call, (int)st, text);
    return 1;
}

int main(int argc, char **argv)
{
    static PASSTHRU_MSG mask, pattern, fc, req, rsp;
    j2534_ulong dev, ch, filter, n;
    j2534_status st;
    int tries;

    if ((st = PassThruOpen(argc > 1 ? argv[1] : NULL, &dev)))
        return failed("PassThruOpen", st);
    if ((st = PassThruConnect(dev, ISO15765, 0, 500000, &ch)))
        return failed("PassThruConnect", st);

    /* Answers come from 7E8; our flow control for them goes to 7E0. */
    mask.ProtocolID = pattern.ProtocolID = fc.ProtocolID = ISO15765;
    mask.DataSize = pattern.DataSize = fc.DataSize = 4;
    set_id(&mask, 0xFFFFFFFF);
    set_id(&pattern, 0x7E8);
    set_id(&fc, 0x7E0);
    fc.TxFlags = ISO15765_FRAME_PAD;
    if ((st = PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter)))
        return failed("PassThruStartMsgFilter", st);

    req.ProtocolID = ISO15765;
    req.TxFlags = ISO15765_FRAME_PAD;
    set_id(&req, 0x7E0);
    req.Data[4] = 0x22; /* ReadDataByIdentifier */
    req.Data[5] = 0xF1; /* F190: VIN */
    req.Data[6] = 0x90;
    req.DataSize = 7;
    n = 1;
    if ((st = PassThruWriteMsgs(ch, &req, &n, 1000)))
        return failed("PassThruWriteMsgs", st);

    for (tries = 0; tries < 10; tries++) {
        n = 1;
        st = PassThruReadMsgs(ch, &rsp, &n, 1000);
        if (st == ERR_TIMEOUT)
            break;
        if (st)
            return failed("PassThruReadMsgs", st);
        if (rsp.DataSize >= 7 && rsp.Data[4] == 0x62 && rsp.Data[5] == 0xF1 && rsp.Data[6] == 0x90) {
            printf("VIN: %.*s\n", (int)(rsp.DataSize - 7), (const char *)rsp.Data + 7);
            PassThruClose(dev);
            return 0;
        }
        if (rsp.DataSize >= 7 && rsp.Data[4] == 0x7F && rsp.Data[5] == 0x22) {
            fprintf(stderr, "read_vin: the unit refused: NRC 0x%02X\n", rsp.Data[6]);
            break;
        }
    }
    fprintf(stderr, "read_vin: no VIN from 7E8\n");
    PassThruClose(dev);
    return 2;
}
