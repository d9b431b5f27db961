// The signed manifest: its records, the lenient reader and its retrieval.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/signing.h"
#include "launcher/platform/http.h"

namespace quillhaven {

// A game build's index and the chunk store it draws on, for updates that
// fetch only what changed.
struct IndexRef {
    std::string url;
    std::string sha256;  // of the index file
    std::string store;   // the base URL of the chunk store, ending in "/"
    bool operator==(const IndexRef&) const = default;
};

struct Build {
    std::string url;
    std::string sha256;
    std::string run;
    std::optional<IndexRef> index;  // game builds only
};

struct LauncherInfo {
    std::string version;
    std::map<std::string, Build> files;
};

// A game version and its builds, by system.
struct GameRelease {
    std::string version;
    std::map<std::string, Build> files;
};

// A new version shipped to a share of installs only: the others keep (or
// install) previous. Older launchers skip it and take the new version.
struct Rollout {
    std::optional<double> percent;  // checked by acceptContent: a whole number 0..100
    GameRelease previous;
};

struct Manifest {
    std::string version;
    std::map<std::string, Build> files;
    std::optional<LauncherInfo> launcher;
    std::optional<Rollout> rollout;
};

// The executable a build starts when it names none, and every start without
// the manifest (which alone knows the build's own name).
inline constexpr std::string_view kDefaultRunName = "Quillhaven.x86_64";

// The largest manifest or signature file accepted.
inline constexpr size_t kSmallLimit = 1 << 20;

// Decodes manifest bytes by the lenient rules; the error is the reader's own
// message, unwrapped.
Result<Manifest> decodeManifest(std::string_view bytes);

// GET with "Cache-Control: no-cache"; status 200 only (a 404 failing as
// HttpFailure::notFound); at most 1 MiB.
Result<std::string> fetchSmall(const HttpClient& client, const std::string& url);

// Fetches the manifest and "<url>.sig", verifies it with the built-in keys
// (any of them may have signed it) and decodes it.
Result<Manifest> fetchManifest(const HttpClient& client, const std::string& url);
// fetchManifest's steps once the manifest's bytes have come from url.
Result<Manifest> fetchSignatureAndAccept(const HttpClient& client, const std::string& url,
                                         std::string_view manifest);

// The checks after both files have arrived: the signature under one of keys,
// the decoding and the version, with fetchManifest's error texts.
Result<Manifest> acceptManifest(std::span<const PublicKey> keys, std::string_view manifest,
                                std::string_view signature);
// The same checks but the signature's, for a manifest about to be signed.
Result<Manifest> acceptContent(std::string_view manifest);
// fetchManifest's errors for a manifest, or its signature, that couldn't be read.
Error manifestUnread(const Error& cause);
Error signatureUnread(const Error& cause);

}  // namespace quillhaven
