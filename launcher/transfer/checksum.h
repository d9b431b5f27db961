// The SHA-256 check of a downloaded file.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// A SHA-256 fed piece by piece, for hashing bytes as they stream past.
class Sha256 {
public:
    // Fails only when out of memory, naming what was to be hashed.
    static Result<Sha256> start(std::string_view subject);
    void add(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal characters; call once. An
    // error when the hash itself failed on the way.
    Result<std::string> hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    std::string subject_;
    bool failed_ = false;
};

// The file's SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> sha256File(const std::string& path);
// The SHA-256 of bytes in memory, the same way.
Result<std::string> sha256Hex(std::string_view bytes);
// The same for a file already open, read from its current position to its
// end; path names it in errors.
Result<std::string> sha256Of(const Fd& fd, const std::string& path);

// checkSum's comparison and message for a digest already computed (hex text).
Result<> checkDigest(std::string_view got, std::string_view expected);

// No error when the file's SHA-256 matches the expected hex text (either
// letter case); otherwise "the download is damaged (checksum %s, expected %s)".
Result<> checkSum(const std::string& path, std::string_view expected);

// The first 12 bytes of s, or s whole when shorter.
std::string shortHash(std::string_view s);

}  // namespace quillhaven
