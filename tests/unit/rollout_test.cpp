// Which installs a rollout reaches, and the identifier that places each one.
#include <gtest/gtest.h>

#include "launcher/app/rollout.h"
#include "launcher/install/install_id.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

std::string idNumber(int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", i);
    return text;
}

bool in(const std::string& id, std::string_view version, int percent) {
    auto r = inRolloutShare(id, version, percent);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
}

}  // namespace

TEST(RolloutShare, IsAFixedFunctionOfTheIdentifierAndTheVersion) {
    // The first 8 bytes of SHA-256(id + version), modulo 10000: 6310, 6787 and 5558.
    EXPECT_FALSE(in(idNumber(0), "1.0.4", 63));
    EXPECT_TRUE(in(idNumber(0), "1.0.4", 64));
    EXPECT_FALSE(in("0123456789abcdef0123456789abcdef", "1.0.4", 67));
    EXPECT_TRUE(in("0123456789abcdef0123456789abcdef", "1.0.4", 68));
    EXPECT_FALSE(in("0123456789abcdef0123456789abcdef", "1.0.5", 55));
    EXPECT_TRUE(in("0123456789abcdef0123456789abcdef", "1.0.5", 56));
}

TEST(RolloutShare, GrowsWithoutLettingAnyInstallGoAndDrawsAnotherGroupPerVersion) {
    const int installs = 4000;
    int lastCount = 0, sameGroup = 0;
    for (int percent : {0, 1, 10, 50, 99, 100}) {
        int count = 0;
        for (int i = 0; i < installs; ++i) {
            const bool now = in(idNumber(i), "1.0.4", percent);
            count += now;
            // An install in the share stays in as it grows.
            if (now && percent < 100) {
                EXPECT_TRUE(in(idNumber(i), "1.0.4", percent + 1)) << i;
            }
            if (percent == 50) sameGroup += now == in(idNumber(i), "1.0.5", 50);
        }
        EXPECT_NEAR(100.0 * count / installs, percent, 2.5) << percent;
        EXPECT_GE(count, lastCount);
        lastCount = count;
    }
    // Independent groups agree on about half of the installs, not all.
    EXPECT_NEAR(100.0 * sameGroup / installs, 50, 5);
}

TEST(InstallId, IsMadeOnceAndADamagedOneReplaced) {
    TempDir dir;
    RecordingSystem sys;
    const std::string path = joinPath(dir.path, "install-id");
    auto first = installId(sys, dir.path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(isInstallId(*first));
    EXPECT_EQ(readText(path), *first + "\n");
    EXPECT_EQ(*installId(sys, dir.path), *first);
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"install-id"});

    for (const char* damaged : {"", "zz", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde"}) {
        writeText(path, damaged);
        auto made = installId(sys, dir.path);
        ASSERT_TRUE(made) << damaged;
        EXPECT_TRUE(isInstallId(*made)) << damaged;
        EXPECT_EQ(readText(path), *made + "\n");
    }
    writeText(path, "0123456789abcdef0123456789abcdef\r\n");
    EXPECT_EQ(*installId(sys, dir.path), "0123456789abcdef0123456789abcdef");
}

TEST(InstallId, AFailedWriteIsAnErrorAndLeavesNothing) {
    TempDir dir;
    RecordingSystem sys;
    sys.failing = {"write "};
    EXPECT_FALSE(installId(sys, dir.path));
    EXPECT_TRUE(listDir(dir.path).empty());
}
