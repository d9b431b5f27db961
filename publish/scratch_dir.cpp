#include "publish/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "launcher/platform/files.h"

namespace quillhaven {

Result<ScratchDir> ScratchDir::make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = joinPath(tmp && *tmp ? tmp : "/tmp", "quillhaven-check-XXXXXX");
    if (!::mkdtemp(pattern.data())) return fail(Error::sys("mkdtemp", pattern, errno));
    return ScratchDir(std::move(pattern));
}

ScratchDir::ScratchDir(ScratchDir&& o) noexcept : path(std::exchange(o.path, "")) {}

ScratchDir::~ScratchDir() {
    if (!path.empty()) (void)removeAll(path);
}

}  // namespace quillhaven
