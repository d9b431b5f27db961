// The SHA-256 check of a downloaded file.
#pragma once

#include <string>
#include <string_view>

#include "launcher/error.h"

// No error when the file's SHA-256 matches the expected hex text (either
// letter case); otherwise "the download is damaged (checksum %s, expected %s)".
Result<> checkSum(const std::string& path, std::string_view expected);

// The first 12 bytes of s, or s whole when shorter.
std::string shortHash(std::string_view s);
