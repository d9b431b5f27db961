#include "launcher/install/channel_record.h"

#include "launcher/base/text.h"
#include "launcher/install/record.h"
#include "launcher/manifest/channel.h"
#include "launcher/platform/files.h"
#include "launcher/platform/lock.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// A name and its line break, with room for white space a player's editor adds.
constexpr size_t kRecordLimit = 256;

}  // namespace

std::string rememberedChannel(const std::string& dir) {
    const std::string path = joinPath(dir, kChannelFileName);
    if (!fileInfo(path, Links::keep)) return std::string(kDefaultChannel);
    auto text = readRegularFile(path, kRecordLimit);
    if (!text) {
        logLine("ignoring " + path + " (" + text.error().text() + "): following the default channel");
        return std::string(kDefaultChannel);
    }
    const std::string_view name = trimSpace(*text);
    // Anyone can write the file: its name goes into the manifest's URL.
    if (!isChannelName(name)) {
        logLine("ignoring " + path + ": " + quote(name) + " is no channel (" + std::string(kChannelNameRule) +
                "): following the default channel");
        return std::string(kDefaultChannel);
    }
    return std::string(name);
}

Result<> rememberChannel(System& sys, const std::string& dir, std::string_view channel) {
    const DataLock lock = TRY(lockDataFolder(dir));
    const std::string path = joinPath(dir, kChannelFileName);
    if (channel == kDefaultChannel) return removeRecord(sys, path);
    return writeRecord(sys, path, std::string(channel) + "\n");
}

}  // namespace quillhaven
