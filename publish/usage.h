// How quillhaven-publish tells what it does and what went wrong.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// The help text.
extern const std::string_view kUsage;

// Report a usage mistake (status 2) or a failure (status 1) on standard error.
int usageMistake(const std::string& text);
int failure(const Error& e);

}  // namespace quillhaven
