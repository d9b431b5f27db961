// The data folder's small records (install-id, channel): each written whole
// and atomically, and never at the cost of a player's things.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// Puts data in the record at path, atomically. What stands in its place is
// removed first only when it can be nothing but a damaged record, an empty
// folder; a link, a folder with anything in it or any other kind of file is
// left alone, and the record isn't written (an error that says so).
Result<> writeRecord(System& sys, const std::string& path, std::string_view data);

// Removes the record at path on the same terms; none there is no failure.
Result<> removeRecord(System& sys, const std::string& path);

}  // namespace quillhaven
