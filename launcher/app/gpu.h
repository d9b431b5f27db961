// The environment that puts the game on the discrete NVIDIA GPU.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

// Where the NVIDIA GLX library is looked for, in order. Tests point these
// at files of their own.
extern std::array<std::string, 3> nvidiaLibraryPaths;

// The three offload variables when kTargetOs is "linux", GPU is not "igpu"
// and the library is present; otherwise nothing.
std::vector<std::string> gpuEnv(std::string_view os);

}  // namespace quillhaven
