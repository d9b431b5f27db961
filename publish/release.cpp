/*
 * Turns the command line into a checked request, derives the published names and URLs from it, and
 * merges the new build into the manifest. parseRelease comes first, as the naming functions rely
 * on os being linux or windows. releaseBaseUrl and releaseNames supply the parts that releaseBuild
 * joins into URLs; mergeManifest puts that build in, and mergeLauncher then works on its result.
 */
#include "publish/release.h"

#include "launcher/base/text.h"
#include "launcher/install/install.h"
#include "launcher/manifest/channel.h"
#include "publish/rollout.h"

namespace quillhaven {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Characters that mean the same in a URL's path, on every file system and
// to every CDN ("+" is a space to some).
bool isPlainNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

Result<ReleaseRequest> parseRelease(const Args& args) {
    ReleaseRequest r;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i], value;
        if (!option.starts_with("-")) {
            if (!r.build.empty()) return fail("release: one build folder only");
            r.build = option;
            continue;
        }
        // Splits at the first "=", so --run=a=b gives the value a=b.
        if (size_t eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < args.size()) {
            // The next argument is taken even if it starts with a dash: "--version --os" makes
            // "--os" the version.
            value = args[++i];
        } else {
            return fail(option + " needs a value");
        }
        // Only the chosen branch is evaluated, so launcherFiles gains a key only when its option
        // is given. The test below that pairs it with launcherVersion depends on this.
        std::string* field = option == "--version"            ? &r.version
                             : option == "--os"               ? &r.os
                             : option == "--base-url"         ? &r.baseUrl
                             : option == "--key"              ? &r.keyFile
                             : option == "--out"              ? &r.out
                             : option == "--run"              ? &r.run
                             : option == "--rollout"          ? &r.rollout
                             : option == "--channel"          ? &r.channel
                             : option == "--launcher-version" ? &r.launcherVersion
                             : option == "--launcher-linux"   ? &r.launcherFiles["linux"]
                             : option == "--launcher-windows" ? &r.launcherFiles["windows"]
                                                              : nullptr;
        if (!field) return fail("release: unknown option " + quote(option));
        // A filled field means the option was seen before; this works because empty values are
        // refused on the next line.
        if (!field->empty()) return fail(option + " given twice");
        if (value.empty()) return fail(option + " must not be empty");
        *field = value;
    }
    if (r.build.empty() || r.version.empty() || r.os.empty() || r.baseUrl.empty() || r.keyFile.empty() ||
        r.out.empty())
        return fail("release needs a build folder, --version, --os, --base-url, --key and --out");
    if (r.os != "linux" && r.os != "windows") return fail("--os must be \"linux\" or \"windows\"");
    // Parsed here only to report a bad percentage as a usage mistake; the request keeps the text,
    // which is parsed again when the rollout is set.
    if (!r.rollout.empty()) TRY(parsePercent("--rollout", r.rollout));
    // Fails when exactly one of the two is empty: both or neither must be given.
    if (r.launcherVersion.empty() != r.launcherFiles.empty())
        return fail("--launcher-version goes with --launcher-linux or --launcher-windows, and they with it");
    if (!r.channel.empty() && !isChannelName(r.channel))
        return fail("--channel " + quote(r.channel) + ": " + std::string(kChannelNameRule));
    return r;
}

std::string channelManifestName(const ReleaseRequest& r) {
    return channelManifestUrl("manifest.json", r.channel.empty() ? kDefaultChannel : r.channel);
}

Result<std::string> releaseBaseUrl(std::string_view text) {
    const std::string bad = "--base-url " + quote(text);
    size_t host = 0;
    if (startsWithNoCase(text, "https://"))
        host = 8;
    else if (startsWithNoCase(text, "http://"))
        host = 7;
    else
        return fail(bad + " is not an http or https URL");
    if (text.find_first_of("?#") != std::string_view::npos) return fail(bad + " has a query or a fragment");
    if (host == text.size() || text[host] == '/') return fail(bad + " names no host");
    // The cast keeps bytes above 0x7f, negative where char is signed, from counting as control
    // characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(bad + " holds a space or a control character");
    std::string url(text);
    // File names are appended straight to this URL, so the slash must be there.
    if (!url.ends_with('/')) url += '/';
    return url;
}

namespace {

Result<> checkFileVersion(const std::string& what, const std::string& version) {
    if (auto named = checkVersionName(version); !named)
        return fail(what + " " + quote(version) + " " + named.error().text());
    for (char c : version)
        if (!isPlainNameCharacter(c))
            return fail(what + " " + quote(version) +
                        " names the release's files: use letters, digits, \".\", \"-\" and \"_\" only");
    return {};
}

}  // namespace

Result<ReleaseNames> releaseNames(const std::string& version, const std::string& os) {
    TRY(checkFileVersion("version", version));
    // Version 1.4.0 for windows gives quillhaven-1.4.0-windows.zip and
    // quillhaven-1.4.0-windows.index.
    const std::string stem = "quillhaven-" + version + "-" + os;
    return ReleaseNames{stem + (os == "windows" ? ".zip" : ".tar.gz"), stem + ".index"};
}

Result<std::string> launcherFileName(const std::string& version, const std::string& os) {
    TRY(checkFileVersion("launcher version", version));
    return os == "windows" ? "QuillhavenLauncher-" + version + ".exe" : "quillhaven-launcher-" + version;
}

Build releaseBuild(const ReleaseRequest& r, const std::string& baseUrl, const ReleaseNames& names,
                   const std::string& archiveSha256, const std::string& indexSha256) {
    // The store's URL has no version in it, so releases under one base URL share its chunks.
    return Build{.url = baseUrl + names.archive,
                 .sha256 = archiveSha256,
                 .run = r.run,
                 .index = IndexRef{baseUrl + names.index, indexSha256, baseUrl + "store/"}};
}

// If previous holds 1.0 for linux and windows, releasing 1.1 for linux leaves linux alone in files
// and adds windows to dropped. Releasing 1.1 for windows after that keeps both.
Manifest mergeManifest(const std::optional<Manifest>& previous, const std::string& version, const std::string& os,
                       Build build, std::vector<std::string>& dropped) {
    // The previous rollout isn't carried over here; the caller keeps or sets it on the result.
    Manifest m{.version = version};
    if (previous) {
        m.launcher = previous->launcher;
        for (const auto& [key, other] : previous->files) {
            // This system's old build is being replaced, so it is neither kept nor reported as
            // dropped.
            if (key == os) continue;
            if (previous->version == version)
                m.files[key] = other;
            else
                dropped.push_back(key);
        }
    }
    m.files[os] = std::move(build);
    return m;
}

void mergeLauncher(Manifest& m, const std::string& version, const std::map<std::string, Build>& files) {
    // With launcher 2.0 announced for linux, adding 2.0 for windows keeps both, while 2.1 for
    // windows starts from an empty list and linux is gone. The announced launcher is the one
    // mergeManifest copied, so this must run after it.
    if (!m.launcher || m.launcher->version != version) m.launcher = LauncherInfo{.version = version, .files = {}};
    for (const auto& [os, file] : files) m.launcher->files[os] = file;
}

}  // namespace quillhaven
