/*
 * A J2534 library without a bus, for the bridge's own timing (wine/test, wine/bench): every
 * call succeeds at once; a read gives back the last record written on its channel, or, on
 * a channel never written, waits out its Timeout. Behaviour is tested against
 * libtalvo-j2534 on a real SocketCAN kernel; this measures only what the bridge adds.
 */
#include <poll.h>
#include <string.h>

#include "j2534.h"

static PASSTHRU_MSG g_last[5];
static j2534_ulong g_channels;

j2534_status PassThruOpen(const void *pName, j2534_ulong *pDeviceID)
{
    (void)pName;
    *pDeviceID = 1;
    return STATUS_NOERROR;
}
j2534_status PassThruClose(j2534_ulong DeviceID) { (void)DeviceID; return STATUS_NOERROR; }
j2534_status PassThruConnect(j2534_ulong DeviceID, j2534_ulong ProtocolID, j2534_ulong Flags,
                             j2534_ulong BaudRate, j2534_ulong *pChannelID)
{
    (void)DeviceID, (void)ProtocolID, (void)Flags, (void)BaudRate;
    *pChannelID = 1 + g_channels++ % 4;
    return STATUS_NOERROR;
}
j2534_status PassThruDisconnect(j2534_ulong ChannelID) { (void)ChannelID; return STATUS_NOERROR; }
j2534_status PassThruReadMsgs(j2534_ulong ChannelID, PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs,
                              j2534_ulong Timeout)
{
    if (g_last[ChannelID % 5].DataSize == 0) {
        poll(NULL, 0, (int)Timeout);
        *pNumMsgs = 0;
        return Timeout ? ERR_TIMEOUT : ERR_BUFFER_EMPTY;
    }
    *pMsg = g_last[ChannelID % 5];
    *pNumMsgs = 1;
    return STATUS_NOERROR;
}
j2534_status PassThruWriteMsgs(j2534_ulong ChannelID, const PASSTHRU_MSG *pMsg, j2534_ulong *pNumMsgs,
                               j2534_ulong Timeout)
{
    (void)Timeout;
    g_last[ChannelID % 5] = pMsg[*pNumMsgs - 1];
    return STATUS_NOERROR;
}
j2534_status PassThruStartMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterType, const PASSTHRU_MSG *pMaskMsg,
                                    const PASSTHRU_MSG *pPatternMsg, const PASSTHRU_MSG *pFlowControlMsg,
                                    j2534_ulong *pFilterID)
{
    (void)ChannelID, (void)FilterType, (void)pMaskMsg, (void)pPatternMsg, (void)pFlowControlMsg;
    *pFilterID = 1;
    return STATUS_NOERROR;
}
j2534_status PassThruStopMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterID)
{
    (void)ChannelID, (void)FilterID;
    return STATUS_NOERROR;
}
j2534_status PassThruReadVersion(j2534_ulong DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                 char *pApiVersion)
{
    (void)DeviceID;
    strcpy(pFirmwareVersion, "loop");
    strcpy(pDllVersion, "loop");
    strcpy(pApiVersion, "04.04");
    return STATUS_NOERROR;
}
j2534_status PassThruGetLastError(char *pErrorDescription)
{
    pErrorDescription[0] = 0;
    return STATUS_NOERROR;
}
j2534_status PassThruIoctl(j2534_ulong ChannelID, j2534_ulong IoctlID, void *pInput, void *pOutput)
{
    (void)ChannelID, (void)IoctlID, (void)pInput, (void)pOutput;
    return STATUS_NOERROR;
}
