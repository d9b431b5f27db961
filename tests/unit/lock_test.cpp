/*
 * Checks that the lock on the data folder admits one holder, that a second caller waits, reports
 * this once and gives up after a limit, and that a missing folder is an error. Holder and waiter
 * share one process and thread, so the wait callback is where the holder lets go.
 */
#include <gtest/gtest.h>

#include <optional>

#include "launcher/platform/lock.h"
#include "launcher/platform/log.h"
#include "tests/unit/archive_fixtures.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

TEST(DataLock, OneHolderAtATimeAndTheOthersSaySoOnce) {
    TempDir tmp, logs;
    const std::string log = logs / "launcher.log";
    setLogFile(*openLog(log, false));
    // Optional, so that the callback below can release the lock by resetting it while the second
    // call is still waiting.
    std::optional<DataLock> first;
    int waits = 0;
    first.emplace(*lockDataFolder(tmp.path, [&] { ++waits; }));
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(readText(log), "");

    // Polled until the holder lets go, which it does on being told of the wait.
    auto second = lockDataFolder(tmp.path, [&] {
        ++waits;
        first.reset();
    });
    closeLog();
    EXPECT_TRUE(second);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(readText(log).ends_with(" waiting for another launcher to finish\n")) << readText(log);
    // The lock adds nothing to the data folder.
    EXPECT_TRUE(listingIsEmpty(tmp.path));
}

TEST(DataLock, AHolderThatNeverLetsGoIsWaitedForOnlySoLong) {
    TempDir tmp;
    auto stuck = lockDataFolder(tmp.path);
    ASSERT_TRUE(stuck);
    auto second = lockDataFolder(tmp.path, {}, std::chrono::milliseconds(200));
    ASSERT_FALSE(second);
    // The limit of 200 milliseconds is shown in whole seconds, rounded down to 0.
    EXPECT_EQ(second.error().text(), "another launcher has kept " + tmp.path + " busy for 0 seconds");
}

TEST(DataLock, AMissingFolderIsAnError) {
    TempDir tmp;
    auto lock = lockDataFolder(tmp / "missing");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "open " + tmp / "missing" + ": No such file or directory");
}

}  // namespace
