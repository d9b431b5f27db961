// Each install's own random identifier, which places it in or out of a
// rollout's share. It is made once, kept in the data folder and never sent
// anywhere.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/install/data_folder.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// Whether text is an identifier as makeInstallId writes it: 32 lower-case
// hexadecimal digits.
bool isInstallId(std::string_view text);

// The identifier in dir/install-id, its line break trimmed. When the file is
// missing or holds anything else, a new one from 16 random bytes is written
// there atomically, under the data folder's lock (another launcher may be
// making one at the same moment: the first one written stays). When it
// can't be written (writeRecord leaves a player's things alone), the new one
// serves this start only, logged; only a lack of random bytes is an error.
Result<std::string> installId(System& sys, const std::string& dir);

}  // namespace quillhaven
