/*
 * Streams a file through SHA-256 one buffer at a time and compares the hex text with the one the
 * caller expects. A failure to open or read the file is returned as it came, so the damage message
 * stands for a real mismatch only.
 */
#include "launcher/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "launcher/files.h"

namespace {

// Large reads keep the system calls few on multi-gigabyte builds.
constexpr size_t kReadBuffer = size_t(256) << 10;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Result<std::string> sha256Hex(const std::string& path) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(Error::sys("sha256", path, ENOMEM));
    std::vector<unsigned char> buf(kReadBuffer);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal cut the read short before it gave data, so the same read is tried again.
            if (errno == EINTR) continue;
            return fail(Error::sys("read", path, errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, the usual hex order: byte 0x3f gives "3", then "f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalAsciiFold(std::string_view a, std::string_view b) {
    // Keeps b[i] in range below, and keeps a shortened hash from matching as a prefix.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

}  // namespace

Result<> checkSum(const std::string& path, std::string_view expected) {
    const std::string got = TRY(sha256Hex(path));
    if (equalAsciiFold(got, expected)) return {};
    // Only 12 characters of each hash are shown, though the comparison covered the whole.
    return fail("the download is damaged (checksum " + got.substr(0, 12) + ", expected " + shortHash(expected) + ")");
}

std::string shortHash(std::string_view s) { return std::string(s.substr(0, 12)); }
