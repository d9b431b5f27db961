// Build settings, compiled into each executable from its own settings unit so
// that one library serves launchers built with different settings.
#pragma once

#include <string_view>

namespace quillhaven {

extern const std::string_view kLauncherVersion;     // "dev" turns the self-update off
extern const std::string_view kDefaultManifestUrl;
extern const std::string_view kManifestKeyText;     // base64 Ed25519 public key

// Every operating-system-dependent operation takes this value, so every
// branch is compiled into every build.
inline constexpr std::string_view kTargetOs = "linux";

}  // namespace quillhaven
