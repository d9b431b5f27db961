#include "launcher/base/settings.h"

#include "build_settings.h"  // generated per executable by CMake
#include "launcher/base/settings_record.h"

namespace quillhaven {

static_assert(std::string_view(QUILLHAVEN_LAUNCHER_VERSION).size() < sizeof(SettingsRecord::version),
              "QUILLHAVEN_LAUNCHER_VERSION is longer than 255 bytes");
static_assert(std::string_view(QUILLHAVEN_MANIFEST_KEY).size() < sizeof(SettingsRecord::key),
              "QUILLHAVEN_MANIFEST_KEY is longer than 383 bytes");

namespace {

// The publisher's check finds this in the launcher's file: it must reach the
// executable whole. Kept by the compiler through used, and by the linker
// (which drops unreferenced data in the release) through the settings below
// that point into it.
[[gnu::used]] constexpr SettingsRecord kRecord =
    makeSettingsRecord(QUILLHAVEN_LAUNCHER_VERSION, QUILLHAVEN_MANIFEST_KEY);

}  // namespace

const std::string_view kLauncherVersion = kRecord.versionText();
const std::string_view kDefaultManifestUrl = QUILLHAVEN_MANIFEST_URL;
const std::string_view kManifestKeyText = kRecord.keyText();

}  // namespace quillhaven
