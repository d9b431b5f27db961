// manifest: writes a manifest from build files and the URLs they are served at.

#include <cerrno>
#include <cstdio>

#include "launcher/chunks/build_index.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "publish/checks.h"
#include "publish/commands.h"
#include "publish/inputs.h"
#include "publish/manifest_text.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// One game build or launcher as the options describe it. An empty string means "not given", here
// and in Request.
struct FileGroup {
    std::string os, url, file, run;
    std::string indexUrl, indexFile, storeUrl;  // game builds only, all three or none
};

// The order of the groups matters: options fill the last one, and the first build's system is the
// default for launchers.
struct Request {
    std::string version;
    std::vector<FileGroup> builds;
    std::string kLauncherVersion;
    std::vector<FileGroup> launchers;
    std::string output;
};

// Sets a field once; giving it twice in one group is a mistake.
Result<> setOnce(std::string& field, const std::string& option, const std::string& value) {
    if (!field.empty()) return fail(option + " given twice for one file");
    // Refused because an empty field counts as unset: it would let the option be given again and
    // be reported later as missing.
    if (value.empty()) return fail(option + " must not be empty");
    field = value;
    return {};
}

// Options take their value as the next argument or after "=".
Result<Request> parse(const Args& args) {
    Request r;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i], value;
        if (size_t eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < args.size()) {
            // Taken whatever it looks like: in "--file --run", "--run" becomes the file's name.
            value = args[++i];
        } else {
            return fail(option + " needs a value");
        }
        auto build = [&]() -> Result<FileGroup*> {
            if (r.builds.empty()) return fail(option + " must follow --os");
            return &r.builds.back();
        };
        // A launcher file without its own --launcher-os starts a new group
        // once the current one has that field.
        auto launcher = [&](std::string FileGroup::*field) -> FileGroup& {
            // After "--launcher-url A --launcher-file a", a second --launcher-url opens a new
            // group instead of counting as given twice. If no file follows for it, the check for
            // complete launchers below refuses it.
            if (r.launchers.empty() || !(r.launchers.back().*field).empty()) r.launchers.emplace_back();
            return r.launchers.back();
        };
        // The new group must exist before the chain below takes back() to set its system. That
        // also makes a repeated --os a further build, not a repeated option.
        if (option == "--os") r.builds.emplace_back();
        if (option == "--launcher-os") r.launchers.emplace_back();
        if (option == "--version") TRY(setOnce(r.version, option, value));
        else if (option == "--os") TRY(setOnce(r.builds.back().os, option, value));
        else if (option == "--url") TRY(setOnce(TRY(build())->url, option, value));
        else if (option == "--file") TRY(setOnce(TRY(build())->file, option, value));
        else if (option == "--run") TRY(setOnce(TRY(build())->run, option, value));
        else if (option == "--index-url") TRY(setOnce(TRY(build())->indexUrl, option, value));
        else if (option == "--index-file") TRY(setOnce(TRY(build())->indexFile, option, value));
        else if (option == "--store-url") TRY(setOnce(TRY(build())->storeUrl, option, value));
        else if (option == "--launcher-version") TRY(setOnce(r.kLauncherVersion, option, value));
        else if (option == "--launcher-os") TRY(setOnce(r.launchers.back().os, option, value));
        else if (option == "--launcher-url") TRY(setOnce(launcher(&FileGroup::url).url, option, value));
        else if (option == "--launcher-file") TRY(setOnce(launcher(&FileGroup::file).file, option, value));
        else if (option == "-o" || option == "--output") TRY(setOnce(r.output, option, value));
        else return fail("unknown option " + quote(option));
    }
    if (r.version.empty()) return fail("--version is required");
    if (r.builds.empty()) return fail("at least one --os with its --url and --file is required");
    for (const FileGroup& g : r.builds) {
        if (g.url.empty() || g.file.empty()) return fail("--os " + g.os + " needs --url and --file");
        // Adds up three truth values: 0 means no index, 3 a full one, and 1 or 2 are refused.
        const size_t given = !g.indexUrl.empty() + !g.indexFile.empty() + !g.storeUrl.empty();
        if (given != 0 && given != 3) return fail("--index-url, --index-file and --store-url go together");
        if (given == 3 && !g.storeUrl.ends_with('/')) return fail("--store-url must end in /");
    }
    for (FileGroup& g : r.launchers) {
        // Two launchers without --launcher-os both get the first build's system, and the
        // comparison of systems below then refuses them.
        if (g.os.empty()) g.os = r.builds.front().os;
        if (g.url.empty() || g.file.empty()) return fail("each launcher needs --launcher-url and --launcher-file");
    }
    // Unequal when just one of the two is there: a version without launchers, or launchers without
    // a version.
    if (r.kLauncherVersion.empty() != r.launchers.empty())
        return fail("--launcher-version goes with --launcher-url and --launcher-file");
    // Compares each group with those before it. builds() files them in a map by system, where a
    // second group would silently replace the first.
    for (const auto* groups : {&r.builds, &r.launchers})
        for (size_t i = 0; i < groups->size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if ((*groups)[i].os == (*groups)[j].os) return fail("two files for " + quote((*groups)[i].os));
    return r;
}

// Relies on parse having refused repeated systems and partial index options, so an index file here
// comes with both its URLs. The first file that can't be hashed or parsed ends it, and no partial
// map is returned.
Result<std::map<std::string, Build>> builds(const std::vector<FileGroup>& groups) {
    std::map<std::string, Build> files;
    for (const FileGroup& g : groups) {
        Build& b = files[g.os] = {.url = g.url, .sha256 = TRY(sha256Input(g.file)), .run = g.run};
        if (!g.indexFile.empty()) {
            // An index launchers would refuse fails here, not on every player's machine.
            TRY(parseIndex(TRY(readRegularFile(g.indexFile, kLargestIndex))));
            b.index = IndexRef{g.indexUrl, TRY(sha256Input(g.indexFile)), g.storeUrl};
        }
    }
    return files;
}

Result<Manifest> manifestOf(const Request& r) {
    Manifest m{.version = r.version, .files = TRY(builds(r.builds))};
    // Left unset without launchers, so the manifest has no launcher section; parse made sure that
    // a version is there otherwise.
    if (!r.launchers.empty()) m.launcher = LauncherInfo{r.kLauncherVersion, TRY(builds(r.launchers))};
    return m;
}

// The given file of the group for that section and system.
std::string givenFile(const Request& r, const std::string& section, const std::string& os) {
    // The section is matched by its text, so "game build" must stay the very words checkManifest
    // passes; anything else means the launchers. The manifest comes from these same groups, so
    // each of its systems is found.
    for (const FileGroup& g : section == "game build" ? r.builds : r.launchers)
        if (g.os == os) return g.file;
    return "";
}

}  // namespace

// Mistakes in the options end as usage mistakes, everything later as failures. The manifest is
// built in memory and checked in full before a byte of it is written.
int manifestCommand(const Args& args) {
    auto request = parse(args);
    if (!request) return usageMistake(request.error().text());
    // Done before the builds are hashed, so a wrong -o shows at once. Without -o the text goes to
    // standard output and there is no file to protect.
    if (!request->output.empty()) {
        std::vector<std::string> inputs;
        for (const auto* groups : {&request->builds, &request->launchers})
            for (const FileGroup& g : *groups) {
                inputs.push_back(g.file);
                if (!g.indexFile.empty()) inputs.push_back(g.indexFile);
            }
        if (auto safe = refuseOverwritingInput(request->output, inputs); !safe) return failure(safe.error());
    }
    auto manifest = manifestOf(*request);
    if (!manifest) return failure(manifest.error());
    // Nothing is written for a publication that would fail its players.
    Findings findings;
    // Files are found by section and system rather than by the name passed, since the local paths
    // given may differ from the names in the URLs. No chunk source or signature is passed: this
    // command is given no store folder, and nothing is signed yet.
    checkManifest(
        findings, request->output.empty() ? "manifest" : request->output, *manifest,
        [&](Findings& out, const std::string& section, const std::string& os, const Build&, const std::string&) {
            return onDisk(out, givenFile(*request, section, os), section, os);
        },
        nullptr, std::nullopt);
    // Printed before the result is tested, so findings that don't stop the command are seen too.
    findings.print();
    if (findings.failed()) return 1;
    auto text = manifestText(*manifest);
    if (!text) return failure(text.error());
    if (request->output.empty()) {
        std::fputs(text->c_str(), stdout);
        // Flushed here so that a write failing late, as on a full disk, gives a failing status. No
        // "wrote" line follows, which would end up in the manifest's text.
        return std::fflush(stdout) == 0 ? 0 : failure(Error::sys("write", "standard output", errno));
    }
    if (auto ok = writeFileAtomic(request->output, *text, kFilePermissions); !ok) return failure(ok.error());
    std::printf("wrote %s\n", request->output.c_str());
    return 0;
}

}  // namespace quillhaven
