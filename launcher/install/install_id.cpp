#include "launcher/install/install_id.h"

#include "launcher/base/text.h"
#include "launcher/install/record.h"
#include "launcher/platform/files.h"
#include "launcher/platform/lock.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

constexpr size_t kIdDigits = 32;
// Anything longer is no identifier; reading it whole would be a waste.
constexpr size_t kIdFileLimit = 256;

// The identifier on file, or empty when there is none to use; damaged
// tells that a file was there.
std::string readId(const std::string& path, bool& damaged) {
    auto text = readRegularFile(path, kIdFileLimit);
    damaged = text.has_value() || !text.error().is(std::errc::no_such_file_or_directory);
    if (!text) return "";
    const std::string id(trimSpace(*text));
    return isInstallId(id) ? id : "";
}

Result<std::string> newId() {
    const std::string bytes = TRY(randomBytes(kIdDigits / 2));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 15];
    }
    return id;
}

}  // namespace

bool isInstallId(std::string_view text) {
    if (text.size() != kIdDigits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::string> installId(System& sys, const std::string& dir) {
    const std::string path = joinPath(dir, kInstallIdName);
    bool damaged = false;
    if (std::string id = readId(path, damaged); !id.empty()) return id;
    const std::string id = TRY(newId());
    auto kept = [&]() -> Result<std::string> {
        const DataLock lock = TRY(lockDataFolder(dir));
        if (std::string made = readId(path, damaged); !made.empty()) return made;
        TRY(writeRecord(sys, path, id + "\n"));
        if (damaged) logLine("replaced the damaged " + std::string(kInstallIdName));
        return id;
    }();
    if (kept) return kept;
    // A record is no reason to keep a player from the game: this start is
    // placed all the same, and the next one draws again.
    logLine("can't keep " + std::string(kInstallIdName) + " (" + kept.error().text() +
            "): using a random identifier for this start");
    return id;
}

}  // namespace quillhaven
