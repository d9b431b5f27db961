/*
 * Computes SHA-256 digests of files, open descriptors and memory, and compares them with expected
 * hex text. Each digest goes through Sha256: start prepares the OpenSSL context, add feeds it and
 * merely records a failure, and hex finishes the hash and reports that failure. checkSum joins the
 * two halves, hashing the file and passing the result to checkDigest.
 */
#include "launcher/transfer/checksum.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Large reads keep the system calls few on multi-gigabyte builds.
constexpr size_t kReadBuffer = size_t(256) << 10;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, whatever the locale, so "AB12" equals "ab12". Texts of different length never
// match, so a shortened checksum is refused.
bool equalAsciiFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

}  // namespace

Result<std::string> sha256File(const std::string& path) {
    Fd fd = TRY(openForReading(path));
    return sha256Of(fd, path);
}

Result<std::string> sha256Hex(std::string_view bytes) {
    Sha256 digest = TRY(Sha256::start("bytes"));
    digest.add(bytes);
    return digest.hex();
}

Result<std::string> sha256Of(const Fd& fd, const std::string& path) {
    adviseSequential(fd);
    Sha256 digest = TRY(Sha256::start(path));
    // One buffer serves every read; only the n bytes just read are hashed, and a read of zero
    // bytes ends the loop.
    std::vector<char> buf(kReadBuffer);
    while (size_t n = TRY(readSome(fd.get(), buf.data(), buf.size(), path))) digest.add(std::string_view(buf.data(), n));
    return digest.hex();
}

Result<Sha256> Sha256::start(std::string_view subject) {
    Sha256 s;
    s.subject_ = subject;
    s.ctx_.reset(EVP_MD_CTX_new());
    // The null check comes first, so a failed allocation never reaches EVP_DigestInit_ex.
    if (!s.ctx_ || EVP_DigestInit_ex(s.ctx_.get(), EVP_sha256(), nullptr) != 1)
        return fail(Error::sys("sha256", subject, ENOMEM));
    return s;
}

void Sha256::add(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

Result<std::string> Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed hash must not read as a damaged download.
    if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1)
        return fail("sha256 " + subject_ + ": the hash failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0x3f gives "3", then "f", so 32 bytes become 64
        // characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

Result<> checkDigest(std::string_view got, std::string_view expected) {
    if (equalAsciiFold(got, expected)) return {};
    // Both checksums are cut to 12 characters for the message only; the comparison above used them
    // whole.
    return fail("the download is damaged (checksum " + std::string(got.substr(0, 12)) + ", expected " + shortHash(expected) + ")");
}

Result<> checkSum(const std::string& path, std::string_view expected) {
    const std::string got = TRY(sha256File(path));
    return checkDigest(got, expected);
}

std::string shortHash(std::string_view s) { return std::string(s.substr(0, 12)); }

}  // namespace quillhaven
