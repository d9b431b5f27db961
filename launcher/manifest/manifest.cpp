// Retrieval of the signed manifest; the reader itself is in manifest_reader.cpp.
#include "launcher/manifest/manifest.h"

#include <cmath>

namespace quillhaven {

namespace {

// What no reading of a rollout makes sense of; a previous build missing for
// this system is the decision's to judge, as it matters only outside the share.
Result<> checkRollout(const Manifest& m) {
    const Rollout& r = *m.rollout;
    if (!r.percent || *r.percent < 0 || *r.percent > 100 || std::trunc(*r.percent) != *r.percent)
        return fail("manifest: rollout.percent must be a whole number from 0 to 100");
    if (r.previous.version.empty()) return fail("manifest: the rollout names no previous version");
    if (r.previous.version == m.version)
        return fail("manifest: the rollout's previous version is " + quote(m.version) + ", the version it rolls out");
    return {};
}

}  // namespace

Result<std::string> fetchSmall(const HttpClient& client, const std::string& url) {
    std::string body;
    auto onResponse = [](const Response& r) -> Result<> {
        if (r.status != 200) return fail(statusFailure(r.status, r.statusText));
        return {};
    };
    // Keeps at most one byte past the limit and then stops the transfer, so
    // an endless body costs neither time nor memory.
    auto onData = [&](std::string_view chunk) -> Result<> {
        size_t room = kSmallLimit + 1 - body.size();
        body.append(chunk.substr(0, room));
        if (body.size() > kSmallLimit) return fail("too big");
        return {};
    };
    TRY(client.get(url, {"Cache-Control: no-cache"}, onResponse, onData));
    return body;
}

Result<Manifest> fetchManifest(const HttpClient& client, const std::string& url) {
    auto manifest = fetchSmall(client, url);
    if (!manifest) return fail(manifestUnread(manifest.error()));
    return fetchSignatureAndAccept(client, url, *manifest);
}

Result<Manifest> fetchSignatureAndAccept(const HttpClient& client, const std::string& url,
                                         std::string_view manifest) {
    // The suffix goes after the URL exactly as given, query part included.
    auto signature = fetchSmall(client, url + ".sig");
    if (!signature) return fail(signatureUnread(signature.error()));
    return acceptManifest(manifestPublicKeys(), manifest, *signature);
}

Result<Manifest> acceptManifest(std::span<const PublicKey> keys, std::string_view manifest,
                                std::string_view signature) {
    if (auto ok = verifyAny(keys, manifest, signature); !ok)
        return fail(Error::wrap("manifest refused: ", ok.error()));
    return acceptContent(manifest);
}

Result<Manifest> acceptContent(std::string_view manifest) {
    auto decoded = decodeManifest(manifest);
    if (!decoded) return fail(Error::wrap("manifest: ", decoded.error()));
    if (decoded->version.empty()) return fail("manifest: no version");
    if (decoded->rollout) TRY(checkRollout(*decoded));
    return decoded;
}

Error manifestUnread(const Error& cause) { return Error::wrap("manifest: ", cause); }

Error signatureUnread(const Error& cause) {
    return Error::wrap("manifest: no signature (", cause, ")");
}

}  // namespace quillhaven
