// Advice for the player on an error that stops the launcher, from the
// error's recognisable cause.
#pragma once

#include <string>

#include "launcher/base/error.h"

namespace quillhaven {

// One plain sentence on what the player can do about the error, or "" when
// its cause is none the player can act on.
std::string advice(const Error& error);

// The error box's text: the error's own text, then the advice after an
// empty line when there is any.
std::string errorBoxText(const Error& error);

}  // namespace quillhaven
