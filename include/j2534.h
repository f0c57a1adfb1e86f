/*
 * talvo-j2534: SAE J2534-1 (API 04.04) PassThru interface on Linux SocketCAN.
 *
 * Every quantity J2534 declares as "unsigned long" is 32 bits wide here,
 * so records and IDs have the same layout on every 64-bit Linux host.
 * Pointers are native (64-bit).
 *
 * Threads: every function may be called from any thread at once. Calls on
 * different channels never wait for each other; on one channel, a read that
 * waits does not hold back a write (a reader thread beside a writer is the
 * usual shape), ISO 15765 writes take turns a message at a time, and every
 * frame is delivered once, to whichever call it belongs. PassThruDisconnect
 * and PassThruClose end the calls waiting on the channels they close, which
 * return ERR_INVALID_CHANNEL_ID, and return once those have left.
 * PassThruGetLastError gives the last failure of the calling thread.
 * The library starts no threads: answers are received, and their flow
 * control sent, only while some call is reading or writing on the channel.
 */
#ifndef TALVO_J2534_H
#define TALVO_J2534_H

#include "j2534_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define J2534_API __attribute__((visibility("default")))
#else
#define J2534_API
#endif

/* pName: interface name such as "can0", or NULL / "" to take the first CAN interface. */
J2534_API j2534_status PassThruOpen(const void *pName, j2534_ulong *pDeviceID);
J2534_API j2534_status PassThruClose(j2534_ulong DeviceID);
J2534_API j2534_status PassThruConnect(j2534_ulong DeviceID, j2534_ulong ProtocolID,
                                       j2534_ulong Flags, j2534_ulong BaudRate,
                                       j2534_ulong *pChannelID);
J2534_API j2534_status PassThruDisconnect(j2534_ulong ChannelID);
J2534_API j2534_status PassThruReadMsgs(j2534_ulong ChannelID, PASSTHRU_MSG *pMsg,
                                        j2534_ulong *pNumMsgs, j2534_ulong Timeout);
J2534_API j2534_status PassThruWriteMsgs(j2534_ulong ChannelID, const PASSTHRU_MSG *pMsg,
                                         j2534_ulong *pNumMsgs, j2534_ulong Timeout);
J2534_API j2534_status PassThruStartMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterType,
                                              const PASSTHRU_MSG *pMaskMsg,
                                              const PASSTHRU_MSG *pPatternMsg,
                                              const PASSTHRU_MSG *pFlowControlMsg,
                                              j2534_ulong *pFilterID);
J2534_API j2534_status PassThruStopMsgFilter(j2534_ulong ChannelID, j2534_ulong FilterID);
/* Buffers must hold at least 10, 16 and 6 bytes. */
J2534_API j2534_status PassThruReadVersion(j2534_ulong DeviceID, char *pFirmwareVersion,
                                           char *pDllVersion, char *pApiVersion);
/* The buffer must hold 80 bytes: a longer text is cut after its last whole UTF-8
   character that fits in 79 bytes, then NUL. The text is the calling thread's. */
J2534_API j2534_status PassThruGetLastError(char *pErrorDescription);
J2534_API j2534_status PassThruIoctl(j2534_ulong ChannelID, j2534_ulong IoctlID,
                                     void *pInput, void *pOutput);

#ifdef __cplusplus
}
#endif

#endif
