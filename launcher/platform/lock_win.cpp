#include "launcher/platform/lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"
#include "launcher/platform/win.h"

namespace quillhaven {

namespace {

// How often a waiting launcher tries again; short enough that a stop is
// seen at once, long enough to cost nothing.
constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

// Windows can't lock a folder: the lock is a byte range of a file in it,
// which the system releases when its holder's handle closes or it dies.
Result<DataLock> lockDataFolder(const std::string& dir, const std::function<void()>& waiting,
                                std::chrono::milliseconds patience) {
    const std::string path = joinPath(dir, kLockFileName);
    Fd fd = TRY(openFile(path, _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool told = false;
    for (;;) {
        OVERLAPPED whole{};
        // Tried without blocking, so that a stop never waits for the holder.
        if (LockFileEx(osHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) break;
        const DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return fail(winError("lock", path, err));
        if (!told) {
            logLine("waiting for another launcher to finish");
            if (waiting) waiting();
            told = true;
        }
        TRY(checkStop());
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another launcher has kept " + dir + " busy for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                        " seconds");
        std::this_thread::sleep_for(kRetry);
    }
    return DataLock(std::move(fd));
}

}  // namespace quillhaven
