// The channel a player chose with --channel, kept in the data folder's
// "channel" file so that every later start follows it: the desktop entry's,
// and a new launcher's after a self-update.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/install/data_folder.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// The remembered channel; the default one without a record, and, with a log
// line, when the record can't be read or holds no channel name.
std::string rememberedChannel(const std::string& dir);

// Records channel for later starts, under the data folder's lock; the
// default channel's record is none, so the file is removed. Either is done
// on writeRecord's terms.
Result<> rememberChannel(System& sys, const std::string& dir, std::string_view channel);

}  // namespace quillhaven
