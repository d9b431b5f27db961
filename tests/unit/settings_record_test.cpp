/*
 * Checks that a settings record can be found in a file's bytes and that damaged ones are refused.
 * Records are made with makeSettingsRecord, turned into raw bytes, put among other bytes or
 * altered, and handed to findSettingsRecord, whose fields or error text are then compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/base/settings_record.h"

using namespace quillhaven;

namespace {

// The length is passed along, so the NULs inside the record are copied instead of ending the
// string at the first one.
std::string bytesOf(const SettingsRecord& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

const std::string kKey = "jd3ZXhGuWZ4gLzLoUObjuuFf2lGHRS8kU7HS+VooqYg=";

TEST(SettingsRecord, IsFoundWhereverItLiesInAFile) {
    const std::string record = bytesOf(makeSettingsRecord("3", kKey));
    const std::string code(5000, '\x90');
    for (const std::string& file : {record, code + record, code + record + code}) {
        auto found = findSettingsRecord(file);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->version, "3");
        EXPECT_EQ(found->keyText, kKey);
    }
    // The longest version and key list that fit keep their NUL.
    const std::string longest(255, 'v'), longKey(383, 'k');
    // 255 characters and a NUL fill the 256 bytes of the version; 383 and a NUL end at key + 383.
    auto full = findSettingsRecord(bytesOf(makeSettingsRecord(longest, longKey)));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->version, longest);
    EXPECT_EQ(full->keyText, longKey);
}

TEST(SettingsRecord, AnythingButTheWholeRecordIsRefused) {
    const std::string record = bytesOf(makeSettingsRecord("3", kKey));
    const size_t version = offsetof(SettingsRecord, version), key = offsetof(SettingsRecord, key);
    // Works on a copy, so every case starts from the same good record.
    auto changed = [&](size_t at, char c) {
        std::string r = record;
        r[at] = c;
        return r;
    };
    std::string unterminated = record;
    // Puts 256 bytes in place of 256, so the key keeps its offset and just the version's NUL is
    // lost.
    unterminated.replace(version, 256, std::string(256, 'v'));
    // Without the whole marker, its final NUL included, there are no settings; once the marker
    // matches, a short or malformed remainder counts as damage. Version "3" ends at version + 1,
    // so the byte at version + 200 lies in padding that has to stay zero.
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    } cases[] = {
        {"no marker", std::string(4096, 'x'), "has no launcher settings"},
        {"empty file", "", "has no launcher settings"},
        {"marker without its NUL",
         record.substr(0, kSettingsMarker.size() - 1) + "x" + record.substr(kSettingsMarker.size()),
         "has no launcher settings"},
        {"cut short in the key", record.substr(0, sizeof(SettingsRecord) - 1), "has damaged launcher settings"},
        {"marker alone at the end", std::string(kSettingsMarker), "has damaged launcher settings"},
        {"version without its NUL", unterminated, "has damaged launcher settings"},
        {"bytes after the version's NUL", changed(version + 200, 'x'), "has damaged launcher settings"},
        {"bytes after the key's NUL", changed(key + 383, 'x'), "has damaged launcher settings"},
        // A launcher of the first layout, with one key in 64 bytes, has no record of this one.
        {"the first layout", "QUILLHAVEN-LAUNCHER-SETTINGS" + std::string(1, '\0') + "2" + std::string(255 + 64, '\0'),
         "has no launcher settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = findSettingsRecord(c.file);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().text(), c.error);
    }
}

}  // namespace
