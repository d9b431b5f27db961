// A folder of the tool's own below $TMPDIR (or /tmp), removed with
// everything in it.
#pragma once

#include <string>

#include "launcher/base/error.h"

namespace quillhaven {

class ScratchDir {
public:
    static Result<ScratchDir> make();
    ScratchDir(ScratchDir&& o) noexcept;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir();
    std::string path;

private:
    explicit ScratchDir(std::string p) : path(std::move(p)) {}
};

}  // namespace quillhaven
