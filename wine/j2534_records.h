/* The records and constants of j2534.h for the Windows side, without its entry points:
 * there they are the Linux library's, while the DLL exports its own __stdcall functions
 * under the same names and the test program calls those through pointers. */
#ifndef TALVO_WINE_J2534_RECORDS_H
#define TALVO_WINE_J2534_RECORDS_H

#define PassThruOpen lib_PassThruOpen
#define PassThruClose lib_PassThruClose
#define PassThruConnect lib_PassThruConnect
#define PassThruDisconnect lib_PassThruDisconnect
#define PassThruReadMsgs lib_PassThruReadMsgs
#define PassThruWriteMsgs lib_PassThruWriteMsgs
#define PassThruStartMsgFilter lib_PassThruStartMsgFilter
#define PassThruStopMsgFilter lib_PassThruStopMsgFilter
#define PassThruReadVersion lib_PassThruReadVersion
#define PassThruGetLastError lib_PassThruGetLastError
#define PassThruIoctl lib_PassThruIoctl
#include "j2534.h"
#undef PassThruOpen
#undef PassThruClose
#undef PassThruConnect
#undef PassThruDisconnect
#undef PassThruReadMsgs
#undef PassThruWriteMsgs
#undef PassThruStartMsgFilter
#undef PassThruStopMsgFilter
#undef PassThruReadVersion
#undef PassThruGetLastError
#undef PassThruIoctl

#endif
