#include "launcher/platform/lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "launcher/platform/win.h"

namespace quillhaven {

// Windows can't lock a folder: the lock is a byte range of a file in it,
// which the system releases when its holder's handle closes or it dies.
Result<Fd> openLockHolder(const std::string& dir) {
    return openFile(joinPath(dir, kLockFileName), _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE);
}

Result<bool> tryLock(const Fd& holder, const std::string& dir) {
    OVERLAPPED whole{};
    if (LockFileEx(osHandle(holder), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return true;
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    return fail(winError("lock", joinPath(dir, kLockFileName), err));
}

}  // namespace quillhaven
