// The launcher's version and built-in keys as one record of fixed layout in
// the executable's data, ELF and PE alike, so that the publisher can read
// them from a launcher file without running it. The running launcher takes
// its own settings from the same record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// The record's first bytes, by which it is found in a file. The "-2" marks
// the layout with a key list: a reader of the first layout, which held one
// key, finds no record rather than misreading this one.
inline constexpr std::string_view kSettingsMarker{"QUILLHAVEN-LAUNCHER-SETTINGS-2\0", 31};

// The most public keys a launcher trusts; the record's key field holds that
// many base64 keys of 44 characters with commas between.
inline constexpr size_t kMostManifestKeys = 8;

// Each field holds its text followed by NUL bytes up to the field's end: at
// least one, so the text reads as a C string too.
struct SettingsRecord {
    char marker[kSettingsMarker.size()];
    char version[256];
    char key[384];  // the base64 keys, separated by commas

    constexpr std::string_view versionText() const { return version; }
    constexpr std::string_view keyText() const { return key; }
};
static_assert(sizeof(SettingsRecord) == kSettingsMarker.size() + 256 + 384, "the record has no padding");
static_assert(kMostManifestKeys * 45 <= sizeof(SettingsRecord::key), "the key field holds the longest key list");

// The record for a version and a key list text shorter than their fields.
constexpr SettingsRecord makeSettingsRecord(std::string_view version, std::string_view key) {
    SettingsRecord r{};
    std::copy(kSettingsMarker.begin(), kSettingsMarker.end(), r.marker);
    std::copy(version.begin(), version.end(), r.version);
    std::copy(key.begin(), key.end(), r.key);
    return r;
}

// The settings read from a launcher file.
struct BuiltInSettings {
    std::string version;
    std::string keyText;  // the key list, as the build setting gives it
};

// The record in a file's bytes: the first place the marker appears, with
// every field whole and NUL-padded. Errors: "has no launcher settings" when
// the marker is nowhere, "has damaged launcher settings" when what follows it
// is cut short or not in that form.
Result<BuiltInSettings> findSettingsRecord(std::string_view file);

}  // namespace quillhaven
