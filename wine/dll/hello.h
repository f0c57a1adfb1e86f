/* The DLL's side of the hello (proof.h): the helper proves it knows the token, then the DLL. */
#ifndef TALVO_WINE_DLL_HELLO_H
#define TALVO_WINE_DLL_HELLO_H

#ifdef _WIN32
#include <winsock2.h>
#else
typedef int SOCKET;  /* the Linux tests build the same code against the helper */
#endif

#include "proof.h"

#define HELLO_LOST (-1)    /* closed or silent: nothing proved either way */
#define HELLO_REFUSED 1    /* a peer without this token (a squatter), or it refused ours */

/* The whole hello on a connected blocking socket, within TP_HELLO_MS: 0 when both sides
 * proved themselves. Nothing derived from the token is sent before the helper's proof. */
int hello_client(SOCKET s, const char token[TP_TOKEN_HEX]);

#endif
