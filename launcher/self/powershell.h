// Running a PowerShell script, the way shortcuts are made on Windows.
#pragma once

#include <functional>
#include <string>

#include "launcher/base/error.h"

namespace quillhaven {

// Runs the script with powershell.exe from PATH; an error unless it exits 0,
// carrying the exit status and the trimmed output.
using RunPowerShell = std::function<Result<>(const std::string& script)>;
extern RunPowerShell runPowerShell;

}  // namespace quillhaven
