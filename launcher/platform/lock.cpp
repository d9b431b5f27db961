/*
 * Locks a data folder by opening a holder and trying the lock on it, either once or repeatedly
 * until it succeeds, a stop is asked for or patience runs out.
 */
#include "launcher/platform/lock.h"

#include <thread>

#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// How often a waiting launcher tries again; short enough that a stop is
// seen at once, long enough to cost nothing.
constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

Result<DataLock> lockDataFolder(const std::string& dir, const std::function<void()>& waiting,
                                std::chrono::milliseconds patience) {
    Fd holder = TRY(openLockHolder(dir));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool told = false;
    while (!TRY(tryLock(holder, dir))) {
        if (!told) {
            logLine("waiting for another launcher to finish");
            if (waiting) waiting();
            told = true;
        }
        // Comes before the deadline check, so a stop is what gets reported when both apply.
        TRY(checkStop());
        // Tested only after a failed try: 120 ms of patience gives tries at about 0, 50, 100 and
        // 150 ms, and zero still gives one.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another launcher has kept " + dir + " busy for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                        " seconds");
        std::this_thread::sleep_for(kRetry);
    }
    return DataLock(std::move(holder));
}

Result<std::optional<DataLock>> tryLockDataFolder(const std::string& dir) {
    Fd holder = TRY(openLockHolder(dir));
    // A busy folder is an empty result, not an error.
    if (!TRY(tryLock(holder, dir))) return std::nullopt;
    return DataLock(std::move(holder));
}

}  // namespace quillhaven
