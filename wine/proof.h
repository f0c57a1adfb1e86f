/*
 * The bridge's hello: the DLL and the helper each prove that they know the per-user token,
 * without sending it. Header-only C, for the DLL (mingw-w64) and the helper (C++) alike:
 * SHA-256 (FIPS 180-2), HMAC-SHA256 (RFC 2104), a constant-time compare, the token's hex.
 *
 * The hello, before anything else on a connection:
 *   DLL    -> helper  TP_TAG_CLIENT, Nc                        (40 bytes)
 *   helper -> DLL     TP_TAG_HELPER, Ns, HMAC(K, TP_TAG_HELPER | Nc | Ns)   (72 bytes)
 *   DLL    -> helper  HMAC(K, TP_TAG_CLIENT | Nc | Ns)          (32 bytes)
 *   helper -> DLL     TP_WELCOME or TP_REFUSAL                  (8 bytes)
 * K is the token's 32 bytes, Nc and Ns 32 fresh random bytes from each side. The helper
 * proves itself first, so a squatter on the port learns only Nc; the tags keep the two MACs
 * apart, so neither side's answer can be reflected as the other's.
 */
#ifndef TALVO_WINE_PROOF_H
#define TALVO_WINE_PROOF_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../tools/hex.h"

#define TP_TOKEN_HEX 64u   /* the token file: exactly this many hex digits */
#define TP_KEY 32u
#define TP_NONCE 32u
#define TP_MAC 32u
#define TP_TAG 8u
#define TP_TAG_CLIENT "TJ2534c2"
#define TP_TAG_HELPER "TJ2534h2"
#define TP_WELCOME "TJ2534ok"
#define TP_REFUSAL "TJ2534no"
#define TP_CLIENT_HELLO (TP_TAG + TP_NONCE)
#define TP_HELPER_HELLO (TP_TAG + TP_NONCE + TP_MAC)
#define TP_HELLO_MS 5000u  /* the whole hello, on either side */

typedef struct {
    uint32_t h[8];
    uint64_t len;
    unsigned char buf[64];
    size_t used;
} tp_sha256;

static inline uint32_t tp_ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

static inline void tp_sha256_block(tp_sha256 *s, const unsigned char *p)
{
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64], a, b, c, d, e, f, g, h, t1, t2;
    unsigned i;
    for (i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (; i < 64; i++)
        w[i] = w[i - 16] + (tp_ror(w[i - 15], 7) ^ tp_ror(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
               (tp_ror(w[i - 2], 17) ^ tp_ror(w[i - 2], 19) ^ (w[i - 2] >> 10));
    a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (i = 0; i < 64; i++) {
        t1 = h + (tp_ror(e, 6) ^ tp_ror(e, 11) ^ tp_ror(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        t2 = (tp_ror(a, 2) ^ tp_ror(a, 13) ^ tp_ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d;
    s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static inline void tp_sha256_init(tp_sha256 *s)
{
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, iv, sizeof iv);
    s->len = 0;
    s->used = 0;
}

static inline void tp_sha256_update(tp_sha256 *s, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    s->len += n;
    while (n > 0) {
        size_t take = 64 - s->used < n ? 64 - s->used : n;
        memcpy(s->buf + s->used, p, take);
        s->used += take, p += take, n -= take;
        if (s->used == 64) {
            tp_sha256_block(s, s->buf);
            s->used = 0;
        }
    }
}

static inline void tp_sha256_final(tp_sha256 *s, unsigned char out[32])
{
    uint64_t bits = s->len * 8;
    unsigned char pad = 0x80, len[8];
    unsigned i;
    tp_sha256_update(s, &pad, 1);
    pad = 0;
    while (s->used != 56)
        tp_sha256_update(s, &pad, 1);
    for (i = 0; i < 8; i++)
        len[i] = (unsigned char)(bits >> (56 - 8 * i));
    tp_sha256_update(s, len, 8);
    for (i = 0; i < 32; i++)
        out[i] = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

/* HMAC-SHA256 over the concatenation of up to three parts (a NULL part is skipped). */
static inline void tp_hmac(const unsigned char *key, size_t key_len, const void *p1, size_t n1,
                           const void *p2, size_t n2, const void *p3, size_t n3, unsigned char out[32])
{
    unsigned char k[64], pad[64], inner[32];
    tp_sha256 s;
    unsigned i;
    memset(k, 0, sizeof k);
    if (key_len > 64) {
        tp_sha256_init(&s);
        tp_sha256_update(&s, key, key_len);
        tp_sha256_final(&s, k);
    } else if (key_len > 0) {
        memcpy(k, key, key_len);
    }
    for (i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x36;
    tp_sha256_init(&s);
    tp_sha256_update(&s, pad, 64);
    if (p1)
        tp_sha256_update(&s, p1, n1);
    if (p2)
        tp_sha256_update(&s, p2, n2);
    if (p3)
        tp_sha256_update(&s, p3, n3);
    tp_sha256_final(&s, inner);
    for (i = 0; i < 64; i++)
        pad[i] = k[i] ^ 0x5c;
    tp_sha256_init(&s);
    tp_sha256_update(&s, pad, 64);
    tp_sha256_update(&s, inner, 32);
    tp_sha256_final(&s, out);
    memset(k, 0, sizeof k);
    memset(pad, 0, sizeof pad);
}

/* 1 when equal; every byte looked at, whatever the first difference. */
static inline int tp_same(const unsigned char *a, const unsigned char *b, size_t n)
{
    unsigned char d = 0;
    size_t i;
    for (i = 0; i < n; i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

/* One side's MAC: tag TP_TAG_HELPER or TP_TAG_CLIENT. */
static inline void tp_mac(const unsigned char key[TP_KEY], const char *tag, const unsigned char nc[TP_NONCE],
                          const unsigned char ns[TP_NONCE], unsigned char out[TP_MAC])
{
    tp_hmac(key, TP_KEY, tag, TP_TAG, nc, TP_NONCE, ns, TP_NONCE, out);
}

/* The token's 64 hex digits as the key; -1 when any of them is not a hex digit. */
static inline int tp_token_key(const char hex[TP_TOKEN_HEX], unsigned char key[TP_KEY])
{
    unsigned i;
    for (i = 0; i < TP_KEY; i++) {
        int hi = hex_digit((unsigned char)hex[2 * i]), lo = hex_digit((unsigned char)hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        key[i] = (unsigned char)(hi << 4 | lo);
    }
    return 0;
}

#endif
