#include "launcher/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>

#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"
#include "launcher/platform/posix.h"

namespace quillhaven {

namespace {

// How often a waiting launcher tries again; short enough that a stop is
// seen at once, long enough to cost nothing.
constexpr timespec kRetry{0, 50'000'000};

}  // namespace

Result<DataLock> lockDataFolder(const std::string& dir, const std::function<void()>& waiting,
                                std::chrono::milliseconds patience) {
    Fd fd = TRY(openFile(dir, O_RDONLY | O_DIRECTORY));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool told = false;
    // Tried without blocking, so that a stop never waits for the holder.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(Error::sys("flock", dir, errno));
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
        ::nanosleep(&kRetry, nullptr);
    }
    return DataLock(std::move(fd));
}

}  // namespace quillhaven
