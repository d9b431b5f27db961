/*
 * Checks manifest signatures and key lists against signatures and keys that Signer makes fresh
 * with OpenSSL, so no key is stored here. Signatures go base64-encoded to verify, which takes one
 * key, or to verifyAny, which takes a list. Keys go through keyText to decodeKeyList, which
 * returns an error for a bad list, and to mustKeys, which ends the process on one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/manifest/signing.h"
#include "tests/unit/signer.h"

using namespace quillhaven;

namespace {

const std::string kManifest = "{\"version\": \"1.0\"}\n";

}  // namespace

TEST(Verify, SignatureFileForms) {
    Signer signer;
    std::string sig = signer.sign(kManifest);
    std::string b64 = base64Encode(sig);
    // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters, the last
    // ending in "==". The cuts in the table rely on this size.
    ASSERT_EQ(b64.size(), 88u);
    const std::string malformed = "the manifest's signature is malformed";
    struct Case {
        std::string name, file, error;
    } cases[] = {
        {"88 chars and a line break", b64 + "\n", ""},
        {"bare 88 chars", b64, ""},
        {"split over two lines", b64.substr(0, 44) + "\n" + b64.substr(44) + "\n", ""},
        {"CRLF line breaks", b64.substr(0, 40) + "\r\n" + b64.substr(40) + "\r\n", ""},
        {"Unicode space around", "\u3000\t " + b64 + "\u00a0\u2028", ""},
        {"empty", "", "the manifest isn't signed"},
        {"only a line break", "\n", "the manifest isn't signed"},
        {"only Unicode space", " \t\r\n\u3000\u0085", "the manifest isn't signed"},
        {"86 chars without padding", b64.substr(0, 86) + "\n", malformed},
        {"space inside", b64.substr(0, 44) + " " + b64.substr(44), malformed},
        {"character outside the alphabet", "*" + b64.substr(1), malformed},
        {"URL-safe alphabet", "-_" + b64.substr(2), malformed},
        {"63 bytes", base64Encode(sig.substr(0, 63)), malformed},
        {"65 bytes", base64Encode(sig + "x"), malformed},
        {"hex instead of base64", std::string(128, 'a'), malformed},
        {"64 zero bytes", base64Encode(std::string(64, '\0')), "the manifest's signature is wrong"},
        {"signature of other bytes", base64Encode(signer.sign(kManifest + " ")), "the manifest's signature is wrong"},
        {"another key's signature", base64Encode(Signer().sign(kManifest)), "the manifest's signature is wrong"},
    };
    // Length alone can't refuse every malformed case: 65 bytes also encode to 88 characters, with
    // one "=" instead of two, and 128 hex digits are valid base64, but of 96 bytes. The last three
    // cases decode to 64 bytes, so they pass the format check and fail against the key.
    for (const auto& c : cases) {
        auto r = verify(signer.publicKey(), kManifest, c.file);
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
    }
}

TEST(Verify, ManifestBytesAreCheckedExactlyAsReceived) {
    Signer signer;
    std::string file = base64Encode(signer.sign(kManifest)) + "\n";
    // The first two differ from the manifest by one line feed at the end, which must count like
    // any other byte. The third is still unchanged here.
    for (std::string changed : {kManifest + "\n", kManifest.substr(0, kManifest.size() - 1), std::string(kManifest)}) {
        // Byte 12 is the quote before 1.0; the length stays 19, so only the content differs.
        if (changed == kManifest) changed[12] = '2';  // one byte changed
        auto r = verify(signer.publicKey(), changed, file);
        EXPECT_EQ(r ? "ok" : r.error().text(), "the manifest's signature is wrong") << quote(changed);
    }
}

TEST(Verify, AnyTrustedKeyPassesAndIsNamed) {
    Signer primary, backup, stranger;
    const std::vector<PublicKey> keys = {primary.publicKey(), backup.publicKey()};
    // Pointers, because a Signer holds its key in a unique_ptr and can't be copied. The number is
    // the key's position in the list.
    for (const auto& [signer, which] : {std::pair{&primary, size_t(0)}, std::pair{&backup, size_t(1)}}) {
        auto r = verifyAny(keys, kManifest, base64Encode(signer->sign(kManifest)));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, which);
    }
    // Refused as one key refuses it: one signature, checked against each key.
    auto r = verifyAny(keys, kManifest, base64Encode(stranger.sign(kManifest)));
    EXPECT_EQ(r ? "ok" : r.error().text(), "the manifest's signature is wrong");
    r = verifyAny(keys, kManifest, "");
    EXPECT_EQ(r ? "ok" : r.error().text(), "the manifest isn't signed");
}

namespace {

std::string keyText(const PublicKey& key) { return base64Encode(std::string(key.begin(), key.end())); }

}  // namespace

// Decodes the list after each added key, so each length from 1 to 8 is tried and the order must be
// kept.
TEST(KeyList, DecodesOneToEightDistinctKeys) {
    std::vector<PublicKey> keys;
    std::string text;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(Signer().publicKey());
        text += (i ? "," : "") + keyText(keys.back());
        auto decoded = decodeKeyList(text);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, keys);
    }
}

// Only a comma separates entries and nothing is trimmed: ", " leaves a space in the second entry,
// and ";" makes one entry of two keys. An empty text is one empty entry, not a list without keys.
TEST(KeyList, RefusesWhatWouldHideAKey) {
    const std::string a = keyText(Signer().publicKey()), b = keyText(Signer().publicKey());
    std::string nine = a;
    for (int i = 0; i < 8; ++i) nine += "," + keyText(Signer().publicKey());
    // 31 bytes encode to 44 characters just as 32 do, so only the decoded size gives this entry
    // away.
    const std::string shortKey = base64Encode(std::string(31, 'k'));
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "\"\" is not base64 of 32 bytes"},
        {"c2hvcnQ=", "\"c2hvcnQ=\" is not base64 of 32 bytes"},
        {a + "," + shortKey, quote(shortKey) + " is not base64 of 32 bytes"},
        {a + ",", "\"\" is not base64 of 32 bytes"},
        {"," + a, "\"\" is not base64 of 32 bytes"},
        {a + ",," + b, "\"\" is not base64 of 32 bytes"},
        {a + ", " + b, quote(" " + b) + " is not base64 of 32 bytes"},
        {a + ";" + b, quote(a + ";" + b) + " is not base64 of 32 bytes"},
        {a + "," + b + "," + a, quote(a) + " is listed twice"},
        {nine, "more than 8 keys"},
    };
    for (const Case& c : cases) {
        auto r = decodeKeyList(c.text);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.error) << c.text;
    }
}

TEST(MustKeys, DecodesTheBuiltInList) {
    const PublicKey a = Signer().publicKey(), b = Signer().publicKey();
    EXPECT_EQ(mustKeys(keyText(a)), std::vector<PublicKey>{a});
    EXPECT_EQ(mustKeys(keyText(a) + "," + keyText(b)), (std::vector<PublicKey>{a, b}));
}

// EXPECT_EXIT runs mustKeys in a child process, so the test outlives the exit, and matches the
// pattern against the child's standard error.
TEST(MustKeysDeathTest, BadListStopsWithStatusTwo) {
    const std::string a = keyText(Signer().publicKey());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"c2hvcnQ=", "is not base64 of 32 bytes"},
        {"", "is not base64 of 32 bytes"},
        {"not base64 at all", "is not base64 of 32 bytes"},
        {base64Encode(std::string(33, 'k')), "is not base64 of 32 bytes"},
        {a + "," + a, "is listed twice"},
    };
    for (const auto& [bad, why] : cases)
        EXPECT_EXIT(mustKeys(bad), testing::ExitedWithCode(2), "launcher: bad manifestPublicKey: .*" + why) << bad;
}
