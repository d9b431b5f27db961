#include "launcher/settings.h"

#include "build_settings.h"  // generated per executable by CMake

namespace quillhaven {

const std::string_view launcherVersion = QUILLHAVEN_LAUNCHER_VERSION;
const std::string_view defaultManifestURL = QUILLHAVEN_MANIFEST_URL;
const std::string_view manifestKeyText = QUILLHAVEN_MANIFEST_KEY;

}  // namespace quillhaven
