// Which texts may name an installed build: the manifest's version becomes a
// folder name in versions/ and the text of current.
#pragma once

#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// Why version can't be the name of an installed build, or nothing when it
// can: one folder name without white space at either end or control
// characters, that neither ends in ".partial" (the staging folders) nor is
// too long for its staging folder's name. The launcher installs only such
// versions and current names only such; the publisher's check holds
// manifests to the same rule.
Result<> checkVersionName(std::string_view version);
inline bool isPlainVersion(std::string_view version) { return checkVersionName(version).has_value(); }

}  // namespace quillhaven
