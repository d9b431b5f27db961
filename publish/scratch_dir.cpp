/*
 * Makes a temporary folder that its one owner deletes when destroyed; a move empties the source's
 * path, so the source deletes nothing.
 */
#include "publish/scratch_dir.h"

#include <utility>

#include "launcher/platform/files.h"

namespace quillhaven {

Result<ScratchDir> ScratchDir::make() {
    return ScratchDir(TRY(createTempFolder("quillhaven-check-")));
}

ScratchDir::ScratchDir(ScratchDir&& o) noexcept : path(std::exchange(o.path, "")) {}

ScratchDir::~ScratchDir() {
    if (!path.empty()) (void)removeAll(path);
}

}  // namespace quillhaven
