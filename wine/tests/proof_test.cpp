// The hello's SHA-256 and HMAC-SHA256 (wine/proof.h) against the published test vectors:
// FIPS 180-2's examples and RFC 4231's test cases; its compare and the token's hex.
#include <string>

#include <gtest/gtest.h>

#include "proof.h"

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

std::string sha256(const std::string &m, size_t chunk)
{
    tp_sha256 s;
    unsigned char out[32];
    tp_sha256_init(&s);
    for (size_t i = 0; i < m.size(); i += chunk)
        tp_sha256_update(&s, m.data() + i, std::min(chunk, m.size() - i));
    tp_sha256_final(&s, out);
    return hex(out, 32);
}

struct sha_case {
    std::string msg, digest;
};

TEST(Sha256, Fips180Examples)
{
    const sha_case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // whole, and in pieces that straddle the 64-byte blocks and the padding's 56 bytes
    for (const auto &c : cases)
        for (size_t chunk : {(size_t)1, (size_t)7, (size_t)55, (size_t)64, (size_t)1000001})
            EXPECT_EQ(sha256(c.msg, chunk), c.digest) << c.msg.substr(0, 20) << " in pieces of " << chunk;
}

struct hmac_case {
    const char *name;
    std::string key, data, mac;
};

TEST(HmacSha256, Rfc4231TestCases)
{
    std::string k4;
    for (int i = 1; i <= 25; i++)
        k4 += (char)i;
    const hmac_case cases[] = {
        {"1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", k4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key "
         "needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        unsigned char out[32];
        const unsigned char *k = (const unsigned char *)c.key.data();
        tp_hmac(k, c.key.size(), c.data.data(), c.data.size(), nullptr, 0, nullptr, 0, out);
        EXPECT_EQ(hex(out, 32), c.mac) << "test case " << c.name;
        // the same message given in three parts, as the hello gives tag, Nc and Ns
        size_t a = c.data.size() / 3, b = 2 * c.data.size() / 3;
        tp_hmac(k, c.key.size(), c.data.data(), a, c.data.data() + a, b - a, c.data.data() + b,
                c.data.size() - b, out);
        EXPECT_EQ(hex(out, 32), c.mac) << "test case " << c.name << " in three parts";
    }
}

TEST(Proof, CompareLooksAtEveryByte)
{
    unsigned char a[32] = {}, b[32] = {};
    EXPECT_TRUE(tp_same(a, b, 32));
    for (size_t i = 0; i < 32; i++) {
        b[i] = 0x80;
        EXPECT_FALSE(tp_same(a, b, 32)) << "a difference in byte " << i;
        b[i] = 0;
    }
}

TEST(Proof, TwoSidesMacsDiffer)
{
    // the tags keep the helper's MAC from passing as the client's over the same nonces
    unsigned char key[32] = {1}, nc[32] = {2}, ns[32] = {3}, h[32], c[32];
    tp_mac(key, TP_TAG_HELPER, nc, ns, h);
    tp_mac(key, TP_TAG_CLIENT, nc, ns, c);
    EXPECT_FALSE(tp_same(h, c, 32));
}

TEST(Proof, TokenHex)
{
    unsigned char key[32];
    std::string t = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    ASSERT_EQ(tp_token_key(t.data(), key), 0);
    EXPECT_EQ(hex(key, 32), "00112233445566778899aabbccddeeffffeeddccbbaa99887766554433221100");
    for (const char *bad : {"\0", "g", " ", "x", "\n"})
        for (size_t at : {(size_t)0, (size_t)31, (size_t)63}) {
            std::string b = t;
            b[at] = *bad;
            EXPECT_EQ(tp_token_key(b.data(), key), -1) << "byte " << at << " = " << (int)*bad;
        }
}

}  // namespace
