// The environment that puts the game on the discrete NVIDIA GPU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/system.h"

namespace quillhaven {

// Where the NVIDIA GLX library is looked for, in order.
inline constexpr std::string_view kNvidiaLibraryPaths[] = {
    "/usr/lib/x86_64-linux-gnu/libGLX_nvidia.so.0",
    "/usr/lib64/libGLX_nvidia.so.0",
    "/usr/lib/libGLX_nvidia.so.0",
};

// The three offload variables when os is "linux", GPU is not "igpu" and the
// library is present; otherwise nothing.
std::vector<std::string> gpuEnv(System& sys, std::string_view os);

}  // namespace quillhaven
