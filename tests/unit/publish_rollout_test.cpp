// The rollout a release or the rollout command writes into a manifest.
#include <gtest/gtest.h>

#include "publish/rollout.h"

using namespace quillhaven;

namespace {

// The URL is made from the version, so "1.0.3" gives "u-1.0.3" and a check on a URL tells which
// manifest a build was taken from.
Manifest named(const std::string& version, std::optional<Rollout> rollout = {}) {
    return Manifest{.version = version, .files = {{"linux", Build{.url = "u-" + version}}}, .rollout = rollout};
}

}  // namespace

TEST(PublishRollout, KeepsTheVersionThePreviousManifestNamed) {
    struct Case {
        const char* name;
        std::optional<Manifest> previous;
        int percent;
        // An empty error means setRollout must succeed; otherwise its whole message has to match.
        std::string error, previousVersion;  // previousVersion empty: a plain manifest
    } cases[] = {
        {"a new version over a plain one", named("1.0.3"), 10, "", "1.0.3"},
        {"a new version over a rollout keeps the one named", named("1.0.3", Rollout{50, {"1.0.2", {}}}), 10, "",
         "1.0.3"},
        {"the same version changes only the share", named("1.0.4", Rollout{10, {"1.0.3", {}}}), 50, "", "1.0.3"},
        {"100 leaves a plain manifest", named("1.0.3"), 100, "", ""},
        {"nothing to keep", std::nullopt, 10,
         "a rollout keeps the version the upload folder's manifest names, and there is none: release the first "
         "version to every install",
         ""},
        {"the same version shipped to every install", named("1.0.4"), 10,
         "the upload folder's manifest ships \"1.0.4\" to every install already: roll out another version", ""},
    };
    for (const auto& c : cases) {
        // The manifest being written is 1.0.4 in each case, so a previous one naming 1.0.3 makes
        // it a new version and one naming 1.0.4 a change of share.
        Manifest m = named("1.0.4");
        auto set = setRollout(m, c.previous, c.percent);
        EXPECT_EQ(set ? "" : set.error().text(), c.error) << c.name;
        if (!set) continue;
        EXPECT_EQ(m.rollout ? m.rollout->previous.version : "", c.previousVersion) << c.name;
        if (!m.rollout) continue;
        EXPECT_EQ(m.rollout->percent, c.percent) << c.name;
        // A new version takes the previous manifest's own build into the rollout, "u-1.0.3" here.
        // With the same version the kept build comes from the previous rollout, whose files are
        // empty in these cases, so at("linux") would throw.
        if (c.previous->version != m.version) {
            EXPECT_EQ(m.rollout->previous.files.at("linux").url, c.previous->files.at("linux").url) << c.name;
        }
    }
}

TEST(PublishRollout, AnotherSystemsReleaseOfTheSameVersionKeepsItsRollout) {
    Manifest same = named("1.0.4");
    keepRollout(same, named("1.0.4", Rollout{10, {"1.0.3", {}}}));
    ASSERT_TRUE(same.rollout);
    EXPECT_EQ(same.rollout->percent, 10);

    // A rollout belongs to its version: the one of 1.0.4 must not pass to 1.0.5.
    Manifest next = named("1.0.5");
    keepRollout(next, named("1.0.4", Rollout{10, {"1.0.3", {}}}));
    EXPECT_FALSE(next.rollout);
}

TEST(PublishRollout, PercentIsAWholeNumberFrom0To100) {
    for (const char* good : {"0", "7", "100"}) EXPECT_TRUE(parsePercent("--percent", good)) << good;
    // The whole text has to be digits, so a sign, a point, an exponent or a leading space is
    // refused rather than skipped; 101 is the first number out of range.
    for (const char* bad : {"", "-1", "101", "5.5", "10%", " 10", "ten", "1e1"}) {
        auto p = parsePercent("--percent", bad);
        EXPECT_EQ(p ? "accepted" : p.error().text(), "--percent must be a whole number from 0 to 100") << bad;
    }
}
