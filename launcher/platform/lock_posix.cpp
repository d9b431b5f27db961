/*
 * Holds the data folder's lock on POSIX with flock on a descriptor of the folder itself, so
 * closing that descriptor gives the lock up.
 */
#include "launcher/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "launcher/platform/posix.h"

namespace quillhaven {

Result<Fd> openLockHolder(const std::string& dir) { return openFile(dir, O_RDONLY | O_DIRECTORY); }

Result<bool> tryLock(const Fd& holder, const std::string& dir) {
    for (;;) {
        if (::flock(holder.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        // A signal that interrupts the call decides nothing, so EINTR tries again.
        if (errno != EINTR) return fail(Error::sys("flock", dir, errno));
    }
}

}  // namespace quillhaven
