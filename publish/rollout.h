// Staged rollouts in the manifests `release` and `rollout` write: the new
// version for a share of installs, the one before it for the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"

namespace quillhaven {

// A share as the options give it: a whole number from 0 to 100.
Result<int> parsePercent(std::string_view option, std::string_view text);

// Sets m's rollout to percent of installs. The version before it is the
// one the folder's previous manifest named, kept whole; a release of that
// same version (another system's build) keeps its previous version. 100
// leaves a plain manifest. Fails when there is no version to keep, or m's
// version already reaches every install.
Result<> setRollout(Manifest& m, const std::optional<Manifest>& previous, int percent);

// What a release without a share keeps: the rollout of the same version's
// manifest, as another system's build joins it.
void keepRollout(Manifest& m, const std::optional<Manifest>& previous);

}  // namespace quillhaven
