// The update-and-launch decision, row by row, against a recording system
// that serves a signed manifest and starts nothing.
#include <gtest/gtest.h>

#include <optional>

#include "launcher/app/run.h"
#include "launcher/base/text.h"
#include "launcher/transfer/checksum.h"
#include "launcher/install/install.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/executables.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/signer.h"

using namespace quillhaven;
using namespace archivefx;

namespace {

// The recording system answers from a map with the URL as key, so these strings have to match what
// the launcher asks for to the letter.
constexpr const char* kManifestUrl = "http://h/manifest.json";
constexpr const char* kBuildUrl = "http://h/game-2.0.tar.gz";
constexpr const char* kLauncherUrl = "http://h/launcher-3";

// The signature file for text, made with the test key the unit tests are built to trust.
std::string signature(std::string_view text) {
    // Static, so the key is set up once, at the first call, and serves all later signatures.
    static const Signer testKey(TEST_PRIVATE_KEY);
    return base64Encode(testKey.sign(text)) + "\n";
}

std::string sha256(std::string_view bytes) {
    Sha256 digest = *Sha256::start("test");
    digest.add(bytes);
    return *digest.hex();
}

// What the server offers: none leaves out even the manifest, noBuild has one without an entry for
// linux, damagedBuild announces a checksum the archive doesn't have, and newLauncher adds a
// launcher to an otherwise good build.
enum class Served { none, noBuild, build, damagedBuild, newLauncher };

// One situation and its expected outcome. The texts are tested by their first character, so ""
// stands for nothing and a null pointer isn't allowed. The members with defaults come last, so
// that the plain rows can leave them out.
struct Row {
    const char* name;
    Served manifest;
    const char* had;          // the installed version, or ""
    const char* started;      // versions/<this> is started, or "" for nothing
    const char* failsWith;    // the start of the error, or "" for success
    bool handedOver = false;  // a newer launcher ran
    bool hadDamaged = false;  // the installed build lacks its executable
    const char* failedStart = "";  // versions/<this> is started first and fails
};

// The rows are filled in by position. In "an update that doesn't start", 2.0 is installed over
// 1.0, its start fails and 1.0 is started instead, so both started and failedStart are set while
// the run as a whole succeeds.
const Row kRows[] = {
    {"offline, installed", Served::none, "1.0", "1.0/Quillhaven.x86_64", ""},
    {"offline, nothing installed", Served::none, "", "",
     "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
     "manifest: 404 Not Found"},
    {"a newer launcher takes over", Served::newLauncher, "1.0", "", "", true},
    {"no build for this system, installed", Served::noBuild, "1.0", "1.0/Quillhaven.x86_64", ""},
    {"no build for this system, nothing installed", Served::noBuild, "", "",
     "There's no build of Quillhaven for linux yet."},
    {"the build is installed already", Served::build, "2.0", "2.0/bin/game", ""},
    {"the installed build lost its executable", Served::build, "2.0", "2.0/bin/game", "", false, true},
    {"first install", Served::build, "", "2.0/bin/game", ""},
    {"update", Served::build, "1.0", "2.0/bin/game", ""},
    {"failed update", Served::damagedBuild, "1.0", "1.0/Quillhaven.x86_64", ""},
    {"failed first install", Served::damagedBuild, "", "",
     "Couldn't install Quillhaven 2.0:\n\nthe download is damaged (checksum "},
    {"an update that doesn't start", Served::build, "1.0", "1.0/Quillhaven.x86_64", "", false, false, "2.0/bin/game"},
    {"a first install that doesn't start", Served::build, "", "", "Couldn't start the game: ", false, false,
     "2.0/bin/game"},
};

// Puts the manifest (and what it names) on the stand-in server.
void serve(RecordingSystem& sys, Served what) {
    // With nothing on the server, the request for the manifest itself fails, which the offline
    // rows see as 404 Not Found.
    if (what == Served::none) return;
    const std::string archive = gzip(tarStream({{.name = "bin/game", .mode = 0755, .content = "game"}}));
    const std::string launcher = elf(2, 1, 2, 62);
    // For damagedBuild the checksum is that of the text "other". The archive itself is sound and
    // arrives whole, so the comparison of checksums is what fails.
    std::string entry = std::string(R"("linux": {"url": ")") + kBuildUrl + R"(", "sha256": ")" +
                        sha256(what == Served::damagedBuild ? "other" : archive) + R"(", "run": "bin/game"})";
    // The brace added here closes "files"; the one that closes the whole object follows after the
    // optional launcher. With noBuild the result is {"version": "2.0", "files": {}}.
    std::string manifest = R"({"version": "2.0", "files": {)" + (what == Served::noBuild ? "" : entry) + "}";
    if (what == Served::newLauncher)
        manifest += std::string(R"(, "launcher": {"version": "3", "files": {"linux": {"url": ")") + kLauncherUrl +
                    R"(", "sha256": ")" + sha256(launcher) + R"("}}})";
    manifest += "}";
    sys.served[kManifestUrl] = manifest;
    // The signature covers the exact bytes of the manifest, so it can be made only once the text
    // is complete.
    sys.served[std::string(kManifestUrl) + ".sig"] = signature(manifest);
    // The archive and the launcher are served even when the manifest doesn't name them. Whether
    // they are fetched is then the launcher's decision, visible in the recorded calls.
    sys.served[kBuildUrl] = archive;
    sys.served[kLauncherUrl] = launcher;
}

// Each row gets a fresh folder and system, runs once, and is then checked for its error, the
// programs started, the hand-over, the version in current and whether the build was fetched.
TEST(Run, EveryRowOfTheOutcomeTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        RecordingSystem sys;
        serve(sys, row.manifest);
        // An installed version is a folder under versions/ plus its name in current. It gets both
        // executables: Quillhaven.x86_64, which the 1.0 rows expect to be started, and bin/game,
        // which the manifest names for 2.0. Without the latter, 2.0 counts as damaged and is
        // installed again.
        if (*row.had) {
            const std::string version = tmp / ("versions/" + std::string(row.had));
            writeText(version + "/Quillhaven.x86_64", "game", 0755);
            if (!row.hadDamaged) writeText(version + "/bin/game", "game", 0755);
            writeText(tmp / "current", std::string(row.had) + "\n");
        }
        writeText(tmp / "quillhaven-launcher", "launcher 2");
        const std::string failedStart = tmp / ("versions/" + std::string(row.failedStart));
        // This is just the beginning of the recorded call, which goes on with the program name and
        // the arguments. It contains the version's path, so a start of the other version still
        // succeeds.
        if (*row.failedStart) sys.failing = {"spawn " + failedStart};
        // gameArgs is what the game gets, launcherArgs what a newer launcher is started with. The
        // latter keeps "--" and the game's arguments, so that the new launcher can tell them apart
        // again.
        const Launch l{.dir = tmp.path,
                       .manifestUrl = kManifestUrl,
                       .useConsole = true,
                       .gameArgs = {"-windowed"},
                       .exe = tmp / "quillhaven-launcher",
                       .launcherArgs = {"--console", "--", "-windowed"}};

        auto r = run(l, sys);

        if (*row.failsWith) {
            // The text of an error can be read only if there is one, so an unexpected success ends
            // the test here, along with the rows still to come.
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(row.failsWith)) << r.error().text();
        } else {
            EXPECT_TRUE(r) << r.error().text();
        }
        // The order matters: the failed start of the new version comes before the start of the old
        // one. The path appears twice in each call, as the file to run and as the program's own
        // name.
        std::vector<std::string> expectStarts;
        if (*row.failedStart) expectStarts.push_back("spawn " + failedStart + " " + failedStart + " -windowed");
        if (*row.started) {
            const std::string game = tmp / ("versions/" + std::string(row.started));
            expectStarts.push_back("spawn " + game + " " + game + " -windowed");
        }
        EXPECT_EQ(sys.callsTo("spawn "), expectStarts);
        // A newer launcher receives the original arguments with --updated in front. In that row no
        // game is started by this launcher, so the list of spawns above is empty.
        std::vector<std::string> expectHandOver;
        if (row.handedOver)
            expectHandOver.push_back("startLauncher " + l.exe + " --updated --console -- -windowed");
        EXPECT_EQ(sys.callsTo("startLauncher "), expectHandOver);
        // current moves only with a finished install.
        const bool movedOn =
            std::string_view(row.started).starts_with("2.0") || std::string_view(row.failedStart).starts_with("2.0");
        // An install counts as finished even if the game then fails to start: in "an update that
        // doesn't start" 1.0 runs, yet current says 2.0. After a failed download it still holds
        // the old version, or nothing.
        EXPECT_EQ(installed(tmp.path), movedOn ? "2.0" : row.had);
        // The build is fetched only when it is to be installed.
        const bool fetched = !sys.callsTo(std::string("GET ") + kBuildUrl).empty();
        // With a good build announced, the download is skipped only if an intact 2.0 is there. A
        // damaged one is fetched as well, since its checksum can't be compared before the bytes
        // have arrived. In the other rows nothing is to be fetched from this URL.
        EXPECT_EQ(fetched, row.manifest == Served::build ? std::string_view(row.had) != "2.0" || row.hadDamaged
                                                         : row.manifest == Served::damagedBuild);
    }
}

// A version that is no plain folder name would make the install act outside
// versions/: the manifest is refused before anything is fetched or changed.
TEST(Run, ABadVersionInTheManifestTouchesNothing) {
    const std::string archive = gzip(tarStream({{.name = "bin/game", .mode = 0755, .content = "game"}}));
    // Announces the same build a second way, through an index and a store of chunks. The bad
    // version has to stop this path as well.
    const std::string index = R"(, "index": {"url": "http://h/2.index", "sha256": ")" + sha256("index") +
                              R"(", "store": "http://h/chunks/"})";
    // As a folder under versions/, ".." would be the data folder itself and "." would be
    // versions/. "../x" would land beside it. "1.partial" has no such effect but is refused too.
    for (const char* version : {"..", ".", "../x", "1.partial"}) {
        for (const bool withIndex : {false, true}) {
            for (const char* had : {"", "1.0"}) {
                SCOPED_TRACE(std::string(version) + (withIndex ? ", with an index" : "") + ", had " + quote(had));
                TempDir tmp;
                RecordingSystem sys;
                const std::string manifest = std::string(R"({"version": ")") + version +
                                             R"(", "files": {"linux": {"url": ")" + kBuildUrl + R"(", "sha256": ")" +
                                             sha256(archive) + R"(", "run": "bin/game")" +
                                             (withIndex ? index : "") + "}}}";
                sys.served[kManifestUrl] = manifest;
                // The signature is valid and the archive below matches its checksum, which leaves
                // the version as the one reason to refuse.
                sys.served[std::string(kManifestUrl) + ".sig"] = signature(manifest);
                sys.served[kBuildUrl] = archive;
                if (*had) {
                    writeText(tmp / "versions/1.0/Quillhaven.x86_64", "game", 0755);
                    writeText(tmp / "current", "1.0\n");
                }
                // An earlier launcher's fetched chunks, which only an install clears.
                writeText(tmp / "chunks/2/abc", "x");
                writeText(tmp / "quillhaven-launcher", "launcher 2");
                const Launch l{.dir = tmp.path, .manifestUrl = kManifestUrl, .useConsole = true,
                               .exe = tmp / "quillhaven-launcher"};

                auto r = run(l, sys);

                // A refused manifest is treated like a failed update: an installed 1.0 is started
                // and the run succeeds, while without one the reason reaches the player.
                if (*had) {
                    EXPECT_TRUE(r) << r.error().text();
                    const std::string game = tmp / "versions/1.0/Quillhaven.x86_64";
                    // No game arguments were given, so the call ends after the program name.
                    EXPECT_EQ(sys.callsTo("spawn "), std::vector<std::string>{"spawn " + game + " " + game});
                } else {
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error().text(), "Couldn't install Quillhaven " + std::string(version) +
                                                    ":\n\nbad version in the manifest: " + quote(version));
                }
                // The manifest and its signature only.
                for (const std::string& get : sys.callsTo("GET "))
                    EXPECT_TRUE(get.starts_with("GET " + std::string(kManifestUrl))) << get;
                EXPECT_EQ(installed(tmp.path), had);
                // The chunk is still there, which shows that the refusal came before the install
                // began its clearing.
                EXPECT_EQ(readText(tmp / "chunks/2/abc"), "x");
                // No folder for the refused version may appear, neither beside 1.0 nor on its own.
                EXPECT_EQ(listDir(tmp / "versions"), *had ? std::vector<std::string>{"1.0"} : std::vector<std::string>{});
            }
        }
    }
}

// With the default channel standing in for a channel that has no manifest,
// any failure names that channel: the player chose it. Its own failures don't.
TEST(Run, AFailureWhileTheDefaultChannelStandsInNamesTheChannel) {
    // The full text that has to end the error. It is compared as a whole, so a change of wording
    // in the launcher has to be made here too.
    const std::string note = "\n\n(on the \"beta\" channel, which has no manifest: following the default channel "
                             "this time; --channel default leaves it)";
    // noted says whether the default channel was standing in when the failure happened, and so
    // whether the note is due.
    struct Case {
        std::string name;
        Served manifest;
        std::string failsWith;
        bool noted;
    } cases[] = {
        {"no manifest anywhere", Served::none,
         "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
         "manifest: 404 Not Found",
         true},
        {"the default one fails to install", Served::damagedBuild, "Couldn't install Quillhaven 2.0:\n\n", true},
        {"the channel's own manifest out of reach", Served::build,
         "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
         "manifest: GET http://h/manifest-beta.json: Couldn't connect",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RecordingSystem sys;
        // Fills in the default channel's manifest alone. The one for beta is not on the server,
        // which is what makes the default channel stand in.
        serve(sys, c.manifest);
        // Here the request for beta's manifest fails to connect instead of finding none. That
        // doesn't show that the channel has no manifest, so the default one isn't used, although
        // it is being served and would work.
        if (!c.noted)
            sys.failures.emplace("GET http://h/manifest-beta.json (Cache-Control: no-cache)",
                                 Error("GET http://h/manifest-beta.json: Couldn't connect", HttpFailure::noConnection));
        const Launch l{.dir = tmp.path, .manifestUrl = kManifestUrl, .channel = "beta", .useConsole = true};

        auto r = run(l, sys);

        ASSERT_FALSE(r);
        const std::string& text = r.error().text();
        // Start and end are checked apart, because the details of a failed install stand between
        // them.
        EXPECT_TRUE(text.starts_with(c.failsWith)) << text;
        EXPECT_EQ(text.ends_with(note), c.noted) << text;
        // The cause stays recognisable for the advice.
        if (c.manifest == Served::none) {
            // Adding the note changes the text of the error but must keep its code.
            EXPECT_EQ(r.error().code(), std::error_code(HttpFailure::notFound));
        }
    }
}

}  // namespace
