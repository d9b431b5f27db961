#include "launcher/manifest/channel.h"

#include <algorithm>

namespace quillhaven {

bool isChannelName(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    return !name.empty() && name.size() <= kLongestChannelName && std::all_of(name.begin(), name.end(), allowed);
}

std::string channelManifestUrl(std::string_view url, std::string_view channel) {
    if (channel == kDefaultChannel) return std::string(url);
    const size_t pathEnd = std::min(url.find_first_of("?#"), url.size());
    constexpr std::string_view kJson = ".json";
    const std::string_view path = url.substr(0, pathEnd);
    const size_t at = path.ends_with(kJson) ? pathEnd - kJson.size() : pathEnd;
    return std::string(url.substr(0, at)) + "-" + std::string(channel) + std::string(url.substr(at));
}

}  // namespace quillhaven
