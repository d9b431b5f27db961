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
    for (const auto& c : cases) {
        auto r = verify(signer.publicKey(), kManifest, c.file);
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
    }
}

TEST(Verify, ManifestBytesAreCheckedExactlyAsReceived) {
    Signer signer;
    std::string file = base64Encode(signer.sign(kManifest)) + "\n";
    for (std::string changed : {kManifest + "\n", kManifest.substr(0, kManifest.size() - 1), std::string(kManifest)}) {
        if (changed == kManifest) changed[12] = '2';  // one byte changed
        auto r = verify(signer.publicKey(), changed, file);
        EXPECT_EQ(r ? "ok" : r.error().text(), "the manifest's signature is wrong") << quote(changed);
    }
}

TEST(MustKey, DecodesAValidKey) {
    Signer signer;
    PublicKey pub = signer.publicKey();
    std::string text = base64Encode(std::string(pub.begin(), pub.end()));
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(mustKey(text), pub);
}

TEST(MustKeyDeathTest, BadKeyStopsWithStatusTwo) {
    for (const std::string& bad : std::vector<std::string>{"c2hvcnQ=", "", "not base64 at all", base64Encode(std::string(31, 'k')),
                            base64Encode(std::string(33, 'k'))}) {
        EXPECT_EXIT(mustKey(bad), testing::ExitedWithCode(2), "launcher: bad manifestPublicKey") << bad;
    }
}
