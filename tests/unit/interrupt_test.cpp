/*
 * Raises real signals in child processes to check that they are noted, not obeyed, while a
 * StopSignals object lives, and that checkStop() then fails with the signal's name. Two further
 * cases check that long work, writing a file and waiting for the data folder's lock, ends with
 * that same error. A child reports by _exit, 0 meaning that its checks held, except where death by
 * the signal is the expected end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/archive/extract.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/lock.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

// A stop, once asked for, lasts as long as the process: each case runs in a
// child process of its own and reports through its exit status.
namespace {

TEST(StopSignalsDeathTest, EachSignalOnlyNotesTheStopWhileAnUpdateRuns) {
    struct Case { int signal; const char* text; } cases[] = {
        {SIGINT, "stopped by SIGINT"}, {SIGTERM, "stopped by SIGTERM"}, {SIGHUP, "stopped by SIGHUP"}};
    for (const auto& c : cases) {
        // Status 3 tells a stop noted before the first signal from a failed check, which gives 1.
        EXPECT_EXIT(
            {
                const StopSignals stop;
                if (!checkStop()) _exit(3);
                ::raise(c.signal);
                // A second signal does not replace the first.
                ::raise(c.signal == SIGINT ? SIGTERM : SIGINT);
                auto stopped = checkStop();
                _exit(stopSignal() == c.signal && !stopped && stopped.error().text() == c.text ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.text;
    }
}

TEST(StopSignalsDeathTest, OutsideAnUpdateTheSignalsKeepTheirEffect) {
    EXPECT_EXIT(
        {
            { const StopSignals stop; }
            ::raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    // One ignored by whoever started the launcher stays ignored.
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            {
                const StopSignals stop;
                ::raise(SIGHUP);
            }
            ::raise(SIGHUP);
            _exit(stopSignal() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StopSignalsDeathTest, UnpackingStopsAtTheNextChunk) {
    TempDir tmp;
    EXPECT_EXIT(
        {
            const StopSignals stop;
            int reads = 0;
            const ByteSource source = [&](char* buf, size_t size) -> Result<size_t> {
                // This third chunk is still handed over in full; a fourth read would leave reads
                // at 4 and fail the check.
                if (++reads == 3) ::raise(SIGINT);
                // Ends the data after ten chunks, so a writer that missed the stop finishes and
                // the child exits with 1.
                if (reads > 10) return 0;
                std::fill_n(buf, size, 'x');
                return size;
            };
            auto written = writeFile(tmp / "file", source, Permissions(0644));
            _exit(!written && written.error().text() == "stopped by SIGINT" && reads == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StopSignalsDeathTest, AStopEndsTheWaitForTheDataFolder) {
    TempDir tmp;
    // The child itself holds the lock, so the second call has to wait, and its callback raises the
    // signal at that moment.
    EXPECT_EXIT(
        {
            const StopSignals stop;
            auto held = lockDataFolder(tmp.path);
            auto waited = lockDataFolder(tmp.path, [] { ::raise(SIGTERM); });
            _exit(held && !waited && waited.error().text() == "stopped by SIGTERM" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
