#include "publish/inputs.h"

#include "launcher/transfer/checksum.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Where path leads: absolute, the links of the part that exists resolved as
// the system resolves them, the rest appended as given.
Result<std::string> placeOf(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    std::string rest;
    for (std::string p = path;; p = dirName(p)) {
        if (auto real = realPath(p)) return joinPath(*real, rest);
        if (p == dirName(p)) return absPath(path);
        rest = joinPath(baseName(p), rest);
    }
}

}  // namespace

Result<std::string> sha256Input(const std::string& path) {
    Fd fd = TRY(openRegularFile(path));
    return sha256Of(fd, path);
}

Result<> refuseOverwritingInput(const std::string& output, const std::vector<std::string>& inputs) {
    // An output that isn't there yet can't be an input; one that can't be
    // examined fails when it is written.
    auto out = fileInfo(output);
    if (!out) return {};
    for (const std::string& input : inputs) {
        auto in = fileInfo(input);
        if (!in || in->id != out->id) continue;
        return fail("won't write over the input file " + input +
                    (input == output ? "" : " (" + output + " is the same file)"));
    }
    return {};
}

Result<bool> liesWithin(const std::string& path, const std::string& folder) {
    const std::string place = TRY(placeOf(path)), within = TRY(placeOf(folder));
    const auto withinInfo = fileInfo(within);
    for (std::string p = place;; p = dirName(p)) {
        if (p == within) return true;
        if (auto info = fileInfo(p); info && withinInfo && info->id == withinInfo->id) return true;
        if (p == dirName(p)) return false;
    }
}

}  // namespace quillhaven
