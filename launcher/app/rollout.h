// Staged rollouts: which release of the manifest this install is to have.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// Whether the install with this identifier is among the first percent of
// installs for version: the first 8 bytes of SHA-256(id + version), as a
// big-endian number, modulo 10000, are below percent * 100. The same installs
// stay in as the share grows, and each version draws its own group.
Result<bool> inRolloutShare(std::string_view installId, std::string_view version, int percent);

// The manifest's release, or, when its rollout leaves this install out, the
// previous one; the decision is logged. The install's identifier (made when
// missing, in dir) is read only when the share is neither 0 nor 100. Fails
// when this install is left on a previous version without a build for os.
Result<GameRelease> chooseRelease(System& sys, const std::string& dir, const Manifest& m, std::string_view os);

}  // namespace quillhaven
