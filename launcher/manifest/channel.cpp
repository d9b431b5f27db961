/*
 * Derives a channel's manifest URL from the default one and decides which of the two manifests a
 * launcher gets. A channel's manifest is fetched apart from its signature, so that a missing
 * manifest can be told from a missing signature. Only the former leads to the default manifest,
 * with a flag that tells the caller.
 */
#include "launcher/manifest/channel.h"

#include <algorithm>

#include "launcher/platform/log.h"

namespace quillhaven {

bool isChannelName(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // The empty test is needed because all_of is true for an empty range.
    return !name.empty() && name.size() <= kLongestChannelName && std::all_of(name.begin(), name.end(), allowed);
}

std::string channelManifestUrl(std::string_view url, std::string_view channel) {
    if (channel == kDefaultChannel) return std::string(url);
    // Without "?" or "#", npos is cut to the whole length. For "m.json?v=1" and "beta", pathEnd is
    // 6 and at is 1, giving "m-beta.json?v=1".
    const size_t pathEnd = std::min(url.find_first_of("?#"), url.size());
    constexpr std::string_view kJson = ".json";
    const std::string_view path = url.substr(0, pathEnd);
    const size_t at = path.ends_with(kJson) ? pathEnd - kJson.size() : pathEnd;
    return std::string(url.substr(0, at)) + "-" + std::string(channel) + std::string(url.substr(at));
}

FollowedManifest fetchFollowedManifest(const HttpClient& client, const std::string& defaultUrl,
                                       std::string_view channel) {
    if (channel == kDefaultChannel) return {fetchManifest(client, defaultUrl)};
    const std::string url = channelManifestUrl(defaultUrl, channel);
    auto own = fetchSmall(client, url);
    // The signature is checked against the bytes just fetched, without a second request for the
    // manifest.
    if (own) return {fetchSignatureAndAccept(client, url, *own)};
    // Only the manifest itself missing: a missing signature, a failing
    // server or no connection is no sign that the channel is gone.
    if (own.error().code() != HttpFailure::notFound) return {fail(manifestUnread(own.error()))};
    logLine("the " + quote(channel) + " channel has no manifest (" + url + ": " + own.error().text() +
            "): following the default channel this time (--channel default leaves it)");
    // The flag is set even when this fetch fails too.
    return {fetchManifest(client, defaultUrl), true};
}

Error withChannelStandIn(Error error, std::string_view channel) {
    return Error::wrap("", std::move(error),
                       "\n\n(on the " + quote(channel) +
                           " channel, which has no manifest: following the default channel this time; "
                           "--channel default leaves it)");
}

}  // namespace quillhaven
