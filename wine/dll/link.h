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

#define BUF_SIZE (sizeof(tb_req) + TB_BATCH * (TB_MSG_HEAD + TB_MSG_DATA) + 4096)

extern HMODULE g_module;
extern struct settings g_cfg;
extern enum link_state g_link;
extern const char *g_own_text;  /* the bridge's last failure, when it is the latest */
extern int g_own_last;
extern int g_utf8;              /* ErrorText = "UTF-8": texts as the library has them */
extern unsigned char g_out[BUF_SIZE];
extern unsigned char g_in[BUF_SIZE];
extern tb_rsp g_rsp;            /* head of the last answer; its body is at g_in + sizeof g_rsp */

void load_settings(void);
void drop_link(enum link_state next);
long own_failure(long code, const char *text);
/* One request whose body the caller has put at body_out(), with the turn held. The
 * answer's head is in g_rsp, its body at answer(). */
long transact(uint32_t op, const uint32_t a[6], uint32_t body);

static inline unsigned char *body_out(void) { return g_out + sizeof(tb_req); }
static inline const unsigned char *answer(void) { return g_in + sizeof(tb_rsp); }
static inline uint32_t answer_len(void) { return g_rsp.size - (uint32_t)sizeof(tb_rsp); }

#endif
