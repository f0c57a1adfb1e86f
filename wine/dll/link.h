/* The DLL's link to talvo-wine-helper (link.c), shared with the PassThru functions. */
#ifndef TALVO_WINE_LINK_H
#define TALVO_WINE_LINK_H

#include <windows.h>
#include <stdint.h>

#include "bridge.h"

enum link_state { LINK_IDLE, LINK_UP, LINK_LOST };

struct settings {
    char key[512];        /* the device's key, found by FunctionLibrary */
    char name[256];
    char iface[64];
    char address[64];
    DWORD port;
    char token_file[MAX_PATH];
    char helper[2048];
    int found;
};

extern HMODULE g_module;
extern int g_utf8;              /* ErrorText = "UTF-8": texts as the library has them */

/* One answer: its head, and what follows its text. */
struct answer {
    tb_rsp head;
    const unsigned char *body;
    uint32_t len;
};

void link_attach(void);
void link_thread_ends(void);
/* PassThruOpen: a lost link may start afresh, and the device's settings are read again
 * into *out. */
void link_renew(struct settings *out);

/* The calling thread's error text, as PassThruGetLastError gives it. */
const char *last_text(void);
long own_failure(long code, const char *text);
/* A buffer of TB_MAX_SIZE bytes for this thread's requests and answers; NULL if none. */
unsigned char *thread_buffer(void);

/* One request and its answer, from any thread while others wait for theirs. The answer's
 * text and body land in `in` (at most `cap` bytes, else the link is dropped); a failing
 * answer's text becomes the thread's. Gives the status; *ans is set and 1 returned in
 * *answered only when an answer came. */
long call(uint32_t op, uint32_t nulls, const uint32_t a[4], const unsigned char *body, uint32_t len,
          unsigned char *in, uint32_t cap, struct answer *ans, int *answered);
/* An answer that breaks the wire: the link ends, ERR_DEVICE_NOT_CONNECTED. */
long broken_answer(void);

#endif
