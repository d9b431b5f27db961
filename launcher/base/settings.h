// Build settings, compiled into each executable from its own settings unit so
// that one library serves launchers built with different settings.
#pragma once

#include <string_view>

namespace quillhaven {

extern const std::string_view kLauncherVersion;     // "dev" turns the self-update off
extern const std::string_view kDefaultManifestUrl;
extern const std::string_view kManifestKeyText;     // base64 Ed25519 public keys, separated by commas

// The system this build is for. Code that differs by system takes it as a
// value, so that every branch is compiled, and tested, in every build.
#ifdef _WIN32
inline constexpr std::string_view kTargetOs = "windows";
#else
inline constexpr std::string_view kTargetOs = "linux";
#endif

}  // namespace quillhaven
