// One launcher at a time changes the data folder: an exclusive flock on the
// folder itself, which adds no entry to it; on Windows, which can't lock a
// folder, a lock on the file kLockFileName in it. The system drops the lock
// when its holder dies, so a killed launcher never blocks the next one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

class DataLock {
public:
    explicit DataLock(Fd fd) : fd_(std::move(fd)) {}

private:
    Fd fd_;  // the lock lasts as long as this descriptor is open
};

// The file Windows locks, kept in the data folder between starts.
inline constexpr std::string_view kLockFileName = "launcher.lock";

// How long a launcher waits for another one. A holder that stopped (Ctrl-Z,
// SIGSTOP) keeps the lock without end; the player must not wait as long.
inline constexpr std::chrono::seconds kLockPatience{30};

// Takes the lock on the data folder dir, which must exist. When
// another launcher holds it, logs that this one waits, calls waiting (to
// show it too) and waits, at most patience: then the error "another
// launcher has kept <dir> busy for 30 seconds". A stop asked for by a
// signal (interrupt.h) ends the wait with that stop's error.
Result<DataLock> lockDataFolder(const std::string& dir, const std::function<void()>& waiting = {},
                                std::chrono::milliseconds patience = kLockPatience);

// The lock at once, or none when another launcher holds it.
Result<std::optional<DataLock>> tryLockDataFolder(const std::string& dir);

// The system's side. What the lock is held on: the folder, or its lock file.
Result<Fd> openLockHolder(const std::string& dir);
// One try without blocking, so that a stop never waits for the holder:
// false when another process holds the lock.
Result<bool> tryLock(const Fd& holder, const std::string& dir);

}  // namespace quillhaven
