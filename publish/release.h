// What `release` decides before it writes anything: its request, the URLs
// and names of the files it makes, and the manifest it publishes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "publish/commands.h"

namespace quillhaven {

struct ReleaseRequest {
    std::string build, version, os, baseUrl, keyFile, out, run;
    std::string rollout;  // the share of installs, when the version before stays for the rest
    std::string channel;  // empty for the default channel
    // A launcher shipped with the build: its version and its file per system.
    std::string launcherVersion;
    std::map<std::string, std::string> launcherFiles;
};

// release <build-folder> --version V --os linux|windows --base-url URL
// --key FILE --out FOLDER [--run PATH] [--channel NAME] [--rollout PERCENT]
// [--launcher-version V [--launcher-linux FILE] [--launcher-windows FILE]]; options take their
// value as the next argument or after "=". Errors are usage mistakes.
Result<ReleaseRequest> parseRelease(const Args& args);

// The name of the channel's manifest in the upload folder: manifest.json for
// the default channel, manifest-<channel>.json for another.
std::string channelManifestName(const ReleaseRequest& r);

// The base URL the upload folder is served at, ending in "/": http or https,
// with a host, without a query or a fragment.
Result<std::string> releaseBaseUrl(std::string_view text);

// The files a release adds beside the store, named by version and system.
struct ReleaseNames {
    std::string archive;  // quillhaven-<version>-<os>.tar.gz, or .zip for Windows
    std::string index;    // quillhaven-<version>-<os>.index
};
// Fails for a version that is no folder name for launchers, or whose
// characters a URL or a CDN's file names would change.
Result<ReleaseNames> releaseNames(const std::string& version, const std::string& os);

// The name a launcher file is published under: quillhaven-launcher-<version>
// for Linux, QuillhavenLauncher-<version>.exe for Windows.
Result<std::string> launcherFileName(const std::string& version, const std::string& os);

// The build's entry in the manifest: its archive, its run path and its index.
Build releaseBuild(const ReleaseRequest& r, const std::string& baseUrl, const ReleaseNames& names,
                   const std::string& archiveSha256, const std::string& indexSha256);

// The manifest to publish: the folder's previous one, if any, with this
// system's build put in. Its launcher section stays; other systems' builds
// stay when they are of the same version, and are dropped (their systems
// named in dropped) when they are not, since the version would name them.
Manifest mergeManifest(const std::optional<Manifest>& previous, const std::string& version, const std::string& os,
                       Build build, std::vector<std::string>& dropped);

// Puts the launcher in: the files of a launcher of the same version already
// announced stay beside the new ones; another version is replaced whole.
void mergeLauncher(Manifest& m, const std::string& version, const std::map<std::string, Build>& files);

}  // namespace quillhaven
