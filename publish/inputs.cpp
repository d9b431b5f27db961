#include "publish/inputs.h"

#include <sys/stat.h>

#include "launcher/install/checksum.h"
#include "launcher/platform/files.h"

namespace quillhaven {

Result<std::string> sha256Input(const std::string& path) {
    Fd fd = TRY(openRegularFile(path));
    return sha256Of(fd, path);
}

Result<> refuseOverwritingInput(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out;
    // An output that isn't there yet can't be an input; one that can't be
    // examined fails when it is written.
    if (::stat(output.c_str(), &out) != 0) return {};
    for (const std::string& input : inputs) {
        struct stat in;
        if (::stat(input.c_str(), &in) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino) continue;
        return fail("won't write over the input file " + input +
                    (input == output ? "" : " (" + output + " is the same file)"));
    }
    return {};
}

}  // namespace quillhaven
