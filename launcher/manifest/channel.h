// Update channels: series of releases beside the default one (a beta), each
// with its own signed manifest next to the default manifest.
#pragma once

#include <string>
#include <string_view>

namespace quillhaven {

// The channel every launcher follows unless its player chose another.
inline constexpr std::string_view kDefaultChannel = "default";
inline constexpr size_t kLongestChannelName = 32;
// What isChannelName asks, for the messages that refuse a name.
inline constexpr std::string_view kChannelNameRule = "a channel is 1 to 32 letters, digits, \"-\" or \"_\"";

// Whether name follows kChannelNameRule: it goes into a URL and a file
// unchanged.
bool isChannelName(std::string_view name);

// The channel's manifest URL, from the default channel's: "-<channel>" before
// the ".json" that ends its path ("manifest.json" becomes
// "manifest-beta.json"), or at the path's end without one; a query or a
// fragment stays as it is. The default channel's is url itself.
std::string channelManifestUrl(std::string_view url, std::string_view channel);

}  // namespace quillhaven
