/*
 * Finds the settings record in a launcher file's bytes by its marker and cuts the version and key
 * list out of the fixed-width fields behind it.
 */
#include "launcher/base/settings_record.h"

namespace quillhaven {

namespace {

// The field's text when it is NUL-terminated within the field and nothing but
// NUL bytes follow.
bool fieldText(std::string_view field, std::string* text) {
    const size_t end = field.find('\0');
    // A field filled to its last byte has no NUL and is refused, as is "1.2", NUL, "x".
    if (end == std::string_view::npos || field.find_first_not_of('\0', end) != std::string_view::npos) return false;
    *text = field.substr(0, end);
    return true;
}

}  // namespace

Result<BuiltInSettings> findSettingsRecord(std::string_view file) {
    const size_t at = file.find(kSettingsMarker);
    if (at == std::string_view::npos) return fail("has no launcher settings");
    std::string_view rest = file.substr(at + kSettingsMarker.size());
    constexpr size_t kVersionSize = sizeof(SettingsRecord::version), kKeySize = sizeof(SettingsRecord::key);
    BuiltInSettings s;
    // The size test must come first: it keeps both substr calls inside rest.
    if (rest.size() < kVersionSize + kKeySize || !fieldText(rest.substr(0, kVersionSize), &s.version) ||
        !fieldText(rest.substr(kVersionSize, kKeySize), &s.keyText))
        return fail("has damaged launcher settings");
    return s;
}

}  // namespace quillhaven
