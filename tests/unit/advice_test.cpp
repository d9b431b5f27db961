/*
 * Pins the sentence of advice that advice() picks for an Error and the way errorBoxText() joins it
 * to the error's own text. The first test runs a table of errors through advice() twice, bare and
 * wrapped as the launcher wraps them; the second compares whole message box texts. The expected
 * sentences are spelled out in full, so a change of wording in the launcher fails here until it's
 * made in both places.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "launcher/platform/http.h"
#include "launcher/ui/advice.h"

using namespace quillhaven;

namespace {

const std::string kNetwork =
    "Check that this computer is connected to the internet; if it is, the update server may be down, so try "
    "again later.";
const std::string kCertificate =
    "This computer doesn't trust the update server's certificate: check that the date and time are set correctly "
    "and that the system's updates are installed.";
const std::string kServer = "The update server isn't working properly right now: try again later.";
const std::string kDiskFull = "There's no room left on the disk: free some space, then start Quillhaven again.";
const std::string kNotAllowed =
    "Quillhaven isn't allowed to use the folder or file named above: check that it belongs to you and isn't "
    "read-only, then start Quillhaven again.";

// As the launcher wraps an error before it reaches the player.
Error asShown(Error cause) {
    // Two layers, so the cause has to survive more than one Error::wrap. The outer prefix holds an
    // empty line of its own, ahead of the one errorBoxText() puts before the advice.
    return Error::wrap("Couldn't install Quillhaven 2.0:\n\n", Error::wrap("download: ", std::move(cause)));
}

}  // namespace

TEST(Advice, OneSentenceForEachCauseThePlayerCanActOn) {
    // An empty advice means that advice() must return an empty string.
    struct Case {
        const char* what;
        Error error;
        std::string advice;
    } cases[] = {
        {"can't connect", Error("GET https://h/m: Couldn't connect to server", HttpFailure::noConnection), kNetwork},
        {"untrusted", Error("GET https://h/m: SSL peer certificate or SSH remote key was not OK",
                            HttpFailure::untrustedCertificate),
         kCertificate},
        {"status", Error("503 Service Unavailable", HttpFailure::serverStatus), kServer},
        {"not found", Error("404 Not Found", HttpFailure::notFound), kServer},
        {"disk full", Error::sys("write", "/d/versions/download-1", ENOSPC), kDiskFull},
#ifdef EDQUOT  // Windows has no quotas of its own
        {"quota", Error::sys("write", "/d/versions/download-1", EDQUOT), kDiskFull},
#endif
        {"permission", Error::sys("mkdir", "/d", EACCES), kNotAllowed},
        {"not permitted", Error::sys("rename", "/d/current", EPERM), kNotAllowed},
        {"read-only", Error::sys("open", "/d/launcher.log", EROFS), kNotAllowed},
        // Nothing the player can do: no advice rather than a wrong one.
        {"other system error", Error::sys("read", "/d/x", EIO), ""},
        {"plain", Error("manifest refused: bad signature"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(advice(c.error), c.advice) << c.what;
        EXPECT_EQ(advice(asShown(c.error)), c.advice) << c.what << ", wrapped";
    }
}

TEST(Advice, FollowsTheExactTextAfterAnEmptyLine) {
    const Error full = asShown(Error::sys("write", "/d/f", ENOSPC));
    EXPECT_EQ(errorBoxText(full), full.text() + "\n\n" + kDiskFull);
    // With no advice to add, the text must come back unchanged, without a trailing empty line.
    const Error plain("There's no build of Quillhaven for linux yet.");
    EXPECT_EQ(errorBoxText(plain), plain.text());
}
