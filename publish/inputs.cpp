#include "publish/inputs.h"

#include "launcher/install/checksum.h"
#include "launcher/platform/files.h"

namespace quillhaven {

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

}  // namespace quillhaven
