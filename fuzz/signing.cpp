// verify under a fixed key, on any manifest and signature text (the input
// split at its first NUL byte). Ed25519 can't be forged, so the only
// manifest that may ever pass is the one signed with the matching private
// key; and that one must pass with its genuine signature.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/base/text.h"
#include "launcher/manifest/signing.h"

using namespace quillhaven;

namespace {

// The test key pair of the integration tests signed this document.
constexpr std::string_view kKey = "6okUqyiyT73H5Q7KXhzzkBtuB7v/ufSIQnfS25DxTCY=";
constexpr std::string_view kSigned =
    R"({"version":"1","files":{"linux":{"url":"http://127.0.0.1:8000/game-1.tar.gz","sha256":"00"}}})";
constexpr std::string_view kSignature =
    "RysvE3w0VWZ5VmXeNKhilK2dKAM5fO0H+RBywEqPU329XGZYodAVD3G0BZp+hdu7P4eloRcu4fsRvqv4LTokBA==\n";

const PublicKey& key() {
    static const PublicKey k = [] {
        PublicKey k{};
        std::string bytes = base64Decode(kKey).value();
        std::copy(bytes.begin(), bytes.end(), k.begin());
        return k;
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool genuinePasses = verify(key(), kSigned, kSignature).has_value();
    if (!genuinePasses) abort();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view manifest = input.substr(0, split);
    std::string_view signature = split == input.npos ? std::string_view() : input.substr(split + 1);
    if (verify(key(), manifest, signature) && manifest != kSigned) abort();
    return 0;
}
