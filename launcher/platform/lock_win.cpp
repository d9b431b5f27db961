// Temporary: stands in for the Windows data folder lock until it is merged.
#include "launcher/platform/lock.h"

namespace quillhaven {

Result<DataLock> lockDataFolder(const std::string&, const std::function<void()>&, std::chrono::milliseconds) {
    return fail("not available on Windows yet");
}

}  // namespace quillhaven
