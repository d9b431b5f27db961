// Update channels: series of releases beside the default one (a beta), each
// with its own signed manifest next to the default manifest.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/http.h"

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

// The manifest a launcher on channel follows, given the default channel's
// URL. A channel whose manifest the server doesn't have (a 404: not
// published yet, taken down, or a mistyped name) would otherwise keep its
// players on what they have for good: the default channel's manifest stands
// in for this start, logged, and the channel is followed again as soon as
// its manifest is back. Any other failure is the channel's own.
struct FollowedManifest {
    Result<Manifest> manifest;
    bool defaultStandsIn = false;
};
FollowedManifest fetchFollowedManifest(const HttpClient& client, const std::string& defaultUrl,
                                       std::string_view channel);

// error, saying that it happened with the default channel standing in for
// channel: the player chose that channel and must not be left wondering
// about another one's version.
Error withChannelStandIn(Error error, std::string_view channel);

}  // namespace quillhaven
