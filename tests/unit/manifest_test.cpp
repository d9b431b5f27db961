/*
 * Feeds JSON text to decodeManifest() and compares the resulting Manifest, or the error text, with
 * what is expected. The tests fix where decoding is lenient (letter case of member names, unknown
 * members, duplicates, nulls, broken UTF-8) and where it refuses: malformed JSON and known members
 * of the wrong kind. Decoding does not judge values; the last test passes whole manifests to
 * acceptContent(), which does so for the rollout.
 */
#include <gtest/gtest.h>

#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"

using namespace quillhaven;

namespace {

// Decodes text that should be accepted. On failure it records the error and returns an empty
// Manifest, so the caller's further checks run and fail on plain values instead of reading a
// missing result.
Manifest decodeOk(std::string_view json) {
    auto m = decodeManifest(json);
    EXPECT_TRUE(m) << json << ": " << m.error().text();
    return m ? *m : Manifest{};
}

const char kExample[] = R"({
  "version": "0.9.3",
  "files": {
    "linux": {"url": "https://h/builds/game-0.9.3-linux.tar.gz", "sha256": "0123", "run": "bin/Quillhaven.x86_64"},
    "windows": {"url": "https://h/builds/game.zip", "sha256": "abcd"}
  },
  "launcher": {
    "version": "3",
    "files": {"linux": {"url": "https://h/launcher/3/quillhaven-launcher", "sha256": "fedc"}}
  }
})";

}  // namespace

TEST(DecodeManifest, ReadsEveryField) {
    Manifest m = decodeOk(kExample);
    EXPECT_EQ(m.version, "0.9.3");
    ASSERT_EQ(m.files.size(), 2u);
    const Build& lin = m.files.at("linux");
    EXPECT_EQ(lin.url, "https://h/builds/game-0.9.3-linux.tar.gz");
    EXPECT_EQ(lin.sha256, "0123");
    EXPECT_EQ(lin.run, "bin/Quillhaven.x86_64");
    // The windows build in the example has no "run"; a missing text reads as empty, not as an
    // error.
    EXPECT_EQ(m.files.at("windows").run, "");
    ASSERT_TRUE(m.launcher);
    EXPECT_EQ(m.launcher->version, "3");
    EXPECT_EQ(m.launcher->files.at("linux").sha256, "fedc");
}

TEST(DecodeManifest, MemberNamesMatchUnderSimpleCaseFolding) {
    Manifest m = decodeOk(R"({"VERSION": "1", "FiLeS": {"Linux": {"URL": "u", "Sha256": "s", "RUN": "r"}},
                              "LAUNCHER": {"Version": "3"}})");
    EXPECT_EQ(m.version, "1");
    // Keys of the files map are data, not member names: they keep their case.
    ASSERT_EQ(m.files.count("Linux"), 1u);
    // Counted before the lookups below, because operator[] adds an entry for a key that is
    // missing.
    EXPECT_EQ(m.files.count("linux"), 0u);
    EXPECT_EQ(m.files["Linux"].url, "u");
    EXPECT_EQ(m.files["Linux"].sha256, "s");
    EXPECT_EQ(m.files["Linux"].run, "r");
    ASSERT_TRUE(m.launcher);
    EXPECT_EQ(m.launcher->version, "3");

    // U+017F (long s) folds to "s"; dashes, underscores and other letters count.
    Manifest folded = decodeOk("{\"ver\xC5\xBFion\": \"2\", \"file\xC5\xBF\": {\"x\": {\"\xC5\xBFha256\": \"h\"}}}");
    // The two bytes C5 BF are U+017F in UTF-8. In such literals no hex digit may directly follow a
    // \x escape, as C++ would read it as part of the same escape.
    EXPECT_EQ(folded.version, "2");
    EXPECT_EQ(folded.files["x"].sha256, "h");
    Manifest unmatched = decodeOk(R"({"version": "1", "files": {"linux": {"sha_256": "h", "sha-256": "h", "url ": "u",
                                     "urls": "u"}}, "ver sion": "2", "launcher_": {}})");
    // A space, dash or underscore makes a name a different one. "ver sion" therefore does not
    // overwrite version with "2", and "launcher_" creates no launcher.
    EXPECT_EQ(unmatched.version, "1");
    EXPECT_EQ(unmatched.files["linux"].sha256, "");
    EXPECT_EQ(unmatched.files["linux"].url, "");
    EXPECT_FALSE(unmatched.launcher);

    // Capital I with dot (U+0130) and dotless i (U+0131) have no simple folding
    // to "i"; U+212A (Kelvin) folds to "k" like U+017F to "s".
    struct Case {
        // The spellings to try for the two member names, each with whether it should be
        // recognised. When files does not match, the whole map is skipped, so sha256 cannot be
        // found either, however it is spelled.
        std::string files, sha256;
        bool filesMatch, shaMatch;
    } dotted[] = {
        {"f\xC4\xB0les", "sha256", false, false},
        {"F\xC4\xB0LES", "sha256", false, false},
        {"f\xC4\xB1les", "sha256", false, false},
        {"FILES", "\xC5\xBFha256", true, true},
        {"Files", "SHA256", true, true},
    };
    for (const auto& c : dotted) {
        Manifest m = decodeOk("{\"" + c.files + "\": {\"x\": {\"" + c.sha256 + "\": \"h\"}}}");
        EXPECT_EQ(m.files.count("x") == 1, c.filesMatch) << c.files;
        // The count comes first so that operator[] is not reached, and adds no empty "x", when the
        // map was skipped.
        EXPECT_EQ(m.files.count("x") == 1 && m.files["x"].sha256 == "h", c.shaMatch) << c.files;
    }
    // The three bytes are U+212A; it has to equal both cases of k, as both sides are folded before
    // they are compared.
    EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));
    EXPECT_TRUE(equalFold("\xE2\x84\xAA", "K"));
    EXPECT_TRUE(equalFold("\xC5\xBF", "S"));
    EXPECT_FALSE(equalFold("\xC4\xB0", "i"));
    EXPECT_FALSE(equalFold("\xC4\xB1", "I"));
    EXPECT_TRUE(equalFold("\xC2\xB5", "\xCE\xBC"));  // micro sign and small mu
}

TEST(DecodeManifest, UnknownMembersAreSkippedWithTheirWholeValue) {
    Manifest m = decodeOk(R"({"notes": {"version": "9", "files": [1, {"linux": 2}], "launcher": "x"},
        "version": "1", "big": 1e999, "neg": -0.5E-3, "flags": [true, false, null, "s"],
        "files": {"linux": {"url": "u", "size": 12, "extra": {"run": 5}}},
        "launcher": {"version": "3", "channel": ["beta"], "launcher": {"version": 7}}})");
    // The "version" inside notes belongs to a skipped value and must not replace the outer one.
    // The number 1e999 is too large for a double, but a skipped number need only be well formed.
    EXPECT_EQ(m.version, "1");
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files["linux"].url, "u");
    // The 5 under extra.run would be an error as a build's own "run"; one level deeper it is
    // skipped unread. The launcher inside the launcher, with its numeric version, is passed over
    // for the same reason.
    EXPECT_EQ(m.files["linux"].run, "");
    ASSERT_TRUE(m.launcher);
    EXPECT_EQ(m.launcher->version, "3");
}

TEST(DecodeManifest, LaterDuplicatesApplyOnTopOfEarlierOnes) {
    Manifest m = decodeOk(R"({
        "version": "1", "Version": "2",
        "files": {"linux": {"url": "a", "run": "r"}, "windows": {"url": "w"}},
        "files": {"linux": {"url": "b"}, "mac": {"url": "m"}},
        "launcher": {"version": "3", "files": {"linux": {"url": "l"}}},
        "launcher": {"version": "4"}})");
    // "Version" and "version" are one member after folding, so the later text wins.
    EXPECT_EQ(m.version, "2");
    // The second files object adds to the map of the first: windows stays, mac is new, and linux
    // appears in both, which makes three.
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files["linux"].url, "b");
    EXPECT_EQ(m.files["linux"].run, "");  // replaced whole, not merged
    EXPECT_EQ(m.files["windows"].url, "w");
    EXPECT_EQ(m.files["mac"].url, "m");
    ASSERT_TRUE(m.launcher);
    EXPECT_EQ(m.launcher->version, "4");
    // The launcher is merged member by member: the second one brings a new version and leaves the
    // files of the first alone.
    EXPECT_EQ(m.launcher->files["linux"].url, "l");

    // The rule for a repeated key holds inside one files object as well. The second linux starts
    // from an empty build, so the url and sha256 of the first are gone.
    Manifest sameObject = decodeOk(R"({"files": {"linux": {"url": "a", "url": "b", "sha256": "s"}, "linux": {"run": "r"}}})");
    EXPECT_EQ(sameObject.files["linux"].url, "");
    EXPECT_EQ(sameObject.files["linux"].run, "r");
}

TEST(DecodeManifest, NullRules) {
    Manifest texts = decodeOk(R"({"version": "1", "version": null, "files": {"linux": {"url": null, "run": "r"}}})");
    // A null leaves a text as it was, so the earlier "1" survives; url had no earlier value and
    // stays empty.
    EXPECT_EQ(texts.version, "1");
    EXPECT_EQ(texts.files["linux"].url, "");
    EXPECT_EQ(texts.files["linux"].run, "r");

    Manifest undone = decodeOk(R"({"version": "1", "files": {"linux": {"url": "u"}}, "launcher": {"version": "3"},
                                  "files": null, "launcher": null})");
    // For the files map and the launcher, null does the opposite: it clears what earlier members
    // had set.
    EXPECT_TRUE(undone.files.empty());
    EXPECT_FALSE(undone.launcher);

    // The last launcher starts afresh after the null, so version "3" does not come back. An object
    // whose one member is null is still enough to make the launcher present.
    Manifest redone = decodeOk(R"({"launcher": {"version": "3"}, "launcher": null, "launcher": {"files": null}})");
    ASSERT_TRUE(redone.launcher);
    EXPECT_EQ(redone.launcher->version, "");

    // A document that is just null, with or without JSON white space around it, is accepted and
    // gives an empty Manifest.
    for (const char* onlyNull : {"null", " \r\n\tnull\n"}) {
        Manifest m = decodeOk(onlyNull);
        EXPECT_EQ(m.version, "");
        EXPECT_TRUE(m.files.empty());
        EXPECT_FALSE(m.launcher);
    }
}

TEST(DecodeManifest, RefusesWhatIsNotOneWellFormedValue) {
    struct Case {
        // The body is a std::string because one of them ends in a NUL: 16 bytes of JSON and the
        // NUL make the length of 17 given there. A plain C string would lose that byte and the
        // case would pass as valid JSON.
        std::string name, body;
    } cases[] = {
        {"empty body", ""},
        {"only white space", " \n\t\r"},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"1\"}"},
        {"byte-order mark after space", " \xEF\xBB\xBF{\"version\": \"1\"}"},
        {"trailing garbage", "{\"version\": \"1\"}x"},
        {"second value", "{\"version\": \"1\"} {}"},
        {"form feed is not JSON white space", "\f{\"version\": \"1\"}"},
        {"NUL after the value", std::string("{\"version\": \"1\"}\0", 17)},
        {"unterminated object", "{\"version\": \"1\""},
        {"unterminated string", "{\"version\": \"1}"},
        {"bad byte outside strings", "{\"version\": \"1\"\xFF}"},
        {"comment", "{\"version\": \"1\"} // signed"},
        {"single quotes", "{'version': '1'}"},
        {"trailing comma", "{\"version\": \"1\",}"},
        {"leading zero in a skipped number", "{\"n\": 01, \"version\": \"1\"}"},
        {"bad escape", "{\"version\": \"\\x41\"}"},
        {"raw control character in a string", "{\"version\": \"a\tb\"}"},
        {"malformed skipped value", "{\"notes\": [1, 2,], \"version\": \"1\"}"},
    };
    for (const auto& c : cases) {
        auto m = decodeManifest(c.body);
        // Stops the test at a wrongly accepted body, since the next line needs an error to read.
        // Only the presence of a message is checked there, not its wording, which these cases
        // leave open.
        ASSERT_FALSE(m) << c.name;
        EXPECT_FALSE(m.error().text().empty()) << c.name;
    }
}

TEST(DecodeManifest, RefusesKnownMembersOfTheWrongKind) {
    struct Case {
        // The error starts with the path to the member: names are joined with dots, keys of the
        // files map stand quoted in brackets, and the outermost value is called "the document". No
        // row has a null, as null is accepted for a known member.
        std::string body, error;
    } cases[] = {
        {R"({"version": 1})", "version: expected a string, got a number"},
        {R"({"version": ["1"]})", "version: expected a string, got an array"},
        {R"({"version": {}})", "version: expected a string, got an object"},
        {R"({"version": true})", "version: expected a string, got a boolean"},
        {R"({"files": "linux"})", "files: expected an object, got a string"},
        {R"({"files": []})", "files: expected an object, got an array"},
        {R"({"files": {"linux": "https://h/x.zip"}})", "files[\"linux\"]: expected an object, got a string"},
        {R"({"files": {"linux": [1]}})", "files[\"linux\"]: expected an object, got an array"},
        {R"({"files": {"linux": {"url": 5}}})", "files[\"linux\"].url: expected a string, got a number"},
        {R"({"launcher": "3"})", "launcher: expected an object, got a string"},
        {R"({"launcher": false})", "launcher: expected an object, got a boolean"},
        {R"({"launcher": {"version": 3}})", "launcher.version: expected a string, got a number"},
        {R"({"launcher": {"files": {"linux": {"sha256": []}}}})",
         "launcher.files[\"linux\"].sha256: expected a string, got an array"},
        {R"([{"version": "1"}])", "the document: expected an object, got an array"},
        {R"("1")", "the document: expected an object, got a string"},
        {"7", "the document: expected an object, got a number"},
        // The error refuses the whole manifest, valid members included.
        {R"({"version": "1", "files": {"linux": {"url": "u"}}, "launcher": 3})",
         "launcher: expected an object, got a number"},
    };
    for (const auto& c : cases) {
        auto m = decodeManifest(c.body);
        // An accepted body compares as the word "accepted", which equals none of the errors, so
        // the failure shows what happened without reading an error that is not there.
        EXPECT_EQ(m ? "accepted" : m.error().text(), c.error) << c.body;
    }
}

TEST(DecodeManifest, InvalidUtf8InStringsBecomesReplacementCharacters) {
    struct Case {
        // The text goes between JSON quotes unchanged. A single C++ escape therefore puts a raw
        // byte in the document, while a doubled backslash leaves an escape for the decoder to
        // read. Each bad byte becomes one U+FFFD (EF BF BD): the three bytes ED A0 80 give three
        // of them, and "a", C3, "(" keeps both letters around one.
        std::string in, out;
    } cases[] = {
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xC3(", "a\xEF\xBF\xBD("},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                                   // valid text is kept
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                   // encoded surrogate
        {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                   // cut-off rune
        {"\\\"\xFE\\\\", "\"\xEF\xBF\xBD\\"},                                          // next to escapes
        {"\\ud800x", "\xEF\xBF\xBDx"},                                                 // lone high surrogate
        {"\\udc00", "\xEF\xBF\xBD"},                                                   // lone low surrogate
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},                                        // a proper pair
        {"\\u00e9\\n", "\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        // The same text serves as a value and as a key of the files map, so both must be repaired
        // alike.
        Manifest m = decodeOk("{\"version\": \"" + c.in + "\", \"files\": {\"" + c.in + "\": {}}}");
        EXPECT_EQ(m.version, c.out) << c.in;
        EXPECT_EQ(m.files.count(c.out), 1u) << c.in;
    }
    // A bad byte in a member name still lets the name be compared.
    EXPECT_EQ(decodeOk("{\"ver\xFFsion\": \"x\", \"version\": \"1\"}").version, "1");
}

TEST(DecodeManifest, DeepNestingInAnUnknownMemberNeedsNoStack) {
    // That is 524288 opening brackets and as many closing ones. A decoder that called itself for
    // each level could run out of stack here, so skipping has to keep track of the nesting in some
    // other way.
    const size_t depth = 1 << 19;  // 1 MiB of brackets in all
    std::string balanced = "{\"notes\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"version\": \"1\"}";
    EXPECT_EQ(decodeOk(balanced).version, "1");

    std::string objects;
    // Objects nest through a member name and a colon at each level, a different path from arrays;
    // 65536 levels are used here.
    for (size_t i = 0; i < depth / 8; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth / 8, '}');
    EXPECT_EQ(decodeOk("{\"notes\": " + objects + ", \"version\": \"2\"}").version, "2");

    // A mebibyte of opening brackets with no end has to come back as an ordinary error, not a
    // crash.
    EXPECT_FALSE(decodeManifest("{\"notes\": " + std::string(size_t(1) << 20, '[')));
}

TEST(DecodeManifest, ReadsARolloutByTheSameLenientRules) {
    Manifest m = decodeOk(R"({"version": "1.0.4", "files": {"linux": {"url": "n"}},
        "Rollout": {"PERCENT": 10, "notes": [1, {"percent": 99}],
                    "previous": {"Version": "1.0.3", "files": {"linux": {"url": "p", "index": {"url": "i"}}}}}})");
    // The names "Rollout", "PERCENT" and "Version" match under folding as elsewhere. The percent
    // of 99 lies inside notes, an unknown member, so 10 stands.
    ASSERT_TRUE(m.rollout);
    EXPECT_EQ(m.rollout->percent, 10);
    EXPECT_EQ(m.rollout->previous.version, "1.0.3");
    EXPECT_EQ(m.rollout->previous.files.at("linux").url, "p");
    ASSERT_TRUE(m.rollout->previous.files.at("linux").index);
    EXPECT_EQ(m.rollout->previous.files.at("linux").index->url, "i");
    // The build under previous is kept apart from the manifest's own linux build, whose url is
    // still "n".
    EXPECT_EQ(m.files.at("linux").url, "n");

    Manifest onTop = decodeOk(R"({"rollout": {"percent": 10, "previous": {"version": "1", "files": {"linux": {}}}},
        "rollout": {"percent": 50, "percent": null}, "rollout": {"previous": {"version": "2"}}})");
    ASSERT_TRUE(onTop.rollout);
    // The second rollout sets 50, its null then changes nothing, and the third has no percent.
    EXPECT_EQ(onTop.rollout->percent, 50);
    EXPECT_EQ(onTop.rollout->previous.version, "2");
    // The third rollout gives previous a new version, while the linux build from the first one
    // stays: previous is merged like the launcher.
    EXPECT_EQ(onTop.rollout->previous.files.size(), 1u);

    EXPECT_FALSE(decodeOk(R"({"rollout": {"percent": 10}, "rollout": null})").rollout);
    // A null for previous empties it but leaves the rollout in place; a null for the rollout, as
    // above, removes it altogether.
    EXPECT_EQ(decodeOk(R"({"rollout": {"previous": {"version": "1"}, "previous": null}})").rollout->previous.version, "");
}

TEST(DecodeManifest, KeepsEachPercentAsWritten) {
    struct Case {
        std::string text;
        // The value 0.5 marks a number that cannot be used as a share. It is not whole, so
        // acceptContent() turns it down with the same error as any other fraction, although 1e1 is
        // 10 by arithmetic. "7.0" has no exponent and reads as a plain 7.
        double value;
    } cases[] = {{"0", 0}, {"100", 100}, {"-1", -1}, {"10.5", 10.5}, {"7.0", 7},
                 // An exponent, or a number too long for a double to hold exactly, never reads as a share.
                 {"1e1", 0.5}, {"1E+1", 0.5}, {"123456789012345678901", 0.5}};
    for (const auto& c : cases) {
        Manifest m = decodeOk(R"({"rollout": {"percent": )" + c.text + "}}");
        // The percent is optional, so a written 0 can be told from a missing one; it has to be
        // present before the next line reads it.
        ASSERT_TRUE(m.rollout && m.rollout->percent) << c.text;
        EXPECT_EQ(*m.rollout->percent, c.value) << c.text;
    }
}

TEST(DecodeManifest, RefusesRolloutMembersOfTheWrongKind) {
    struct Case {
        // A percent in quotes is not converted to a number. Errors inside previous carry the
        // longer path, such as rollout.previous.version, so they cannot be mistaken for errors in
        // the manifest's own members.
        std::string body, error;
    } cases[] = {
        {R"({"rollout": 10})", "rollout: expected an object, got a number"},
        {R"({"rollout": {"percent": "10"}})", "rollout.percent: expected a number, got a string"},
        {R"({"rollout": {"percent": [10]}})", "rollout.percent: expected a number, got an array"},
        {R"({"rollout": {"previous": "1.0.3"}})", "rollout.previous: expected an object, got a string"},
        {R"({"rollout": {"previous": {"version": 3}}})", "rollout.previous.version: expected a string, got a number"},
        {R"({"rollout": {"previous": {"files": {"linux": 1}}}})",
         "rollout.previous.files[\"linux\"]: expected an object, got a number"},
    };
    for (const auto& c : cases) {
        auto m = decodeManifest(c.body);
        EXPECT_EQ(m ? "accepted" : m.error().text(), c.error) << c.body;
    }
}

TEST(AcceptContent, RefusesARolloutNoLauncherCanFollow) {
    // The head is cut off after the rollout's colon; each case adds its object and the loop adds
    // the closing brace. Its version 1.0.4 is the one that the last case repeats as its previous
    // version.
    const std::string head = R"({"version": "1.0.4", "files": {"linux": {"url": "u"}}, "rollout": )";
    const std::string percentError = "manifest: rollout.percent must be a whole number from 0 to 100";
    struct Case {
        // An empty error means that the manifest is accepted. Both ends, 0 and 100, are allowed,
        // while 101, -1, fractions, exponents, overlong numbers and a missing percent share one
        // message. A previous that is missing and one with an empty version also read alike, since
        // a missing version decodes to an empty text.
        std::string rollout, error;
    } cases[] = {
        {R"({"percent": 10, "previous": {"version": "1.0.3"}})", ""},
        {R"({"percent": 0, "previous": {"version": "1.0.3"}})", ""},
        {R"({"percent": 100, "previous": {"version": "1.0.3"}})", ""},
        {R"({"percent": 101, "previous": {"version": "1.0.3"}})", percentError},
        {R"({"percent": -1, "previous": {"version": "1.0.3"}})", percentError},
        {R"({"percent": 10.5, "previous": {"version": "1.0.3"}})", percentError},
        {R"({"percent": 1e1, "previous": {"version": "1.0.3"}})", percentError},
        {R"({"percent": 99999999999999999999, "previous": {"version": "1.0.3"}})", percentError},
        {R"({"previous": {"version": "1.0.3"}})", percentError},
        {R"({"percent": 10})", "manifest: the rollout names no previous version"},
        {R"({"percent": 10, "previous": {"version": ""}})", "manifest: the rollout names no previous version"},
        {R"({"percent": 10, "previous": {"version": "1.0.4"}})",
         "manifest: the rollout's previous version is \"1.0.4\", the version it rolls out"},
    };
    for (const auto& c : cases) {
        auto m = acceptContent(head + c.rollout + "}");
        EXPECT_EQ(m ? "" : m.error().text(), c.error) << c.rollout;
    }
}
