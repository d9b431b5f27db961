/*
 * Supplies an empty GPU environment and three initially empty library paths.
 */
#include "launcher/gpu.h"
std::array<std::string, 3> nvidiaLibraryPaths;
std::vector<std::string> gpuEnv(std::string_view) { return {}; }
