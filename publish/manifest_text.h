// The text of a manifest, as `manifest` and `release` write it.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"

namespace quillhaven {

// Pretty-printed JSON with a final line break; members in the reader's
// order, a build's run and index only when it has them. A text that is not
// UTF-8 fails.
Result<std::string> manifestText(const Manifest& m);

}  // namespace quillhaven
