/*
 * Builds the game's extra environment as NAME=value strings, letting one existing library path
 * decide between all three variables and none.
 */
#include "launcher/app/gpu.h"

#include <sys/stat.h>

#include <cstdlib>

namespace quillhaven {

std::array<std::string, 3> nvidiaLibraryPaths = {
    "/usr/lib/x86_64-linux-gnu/libGLX_nvidia.so.0",
    "/usr/lib64/libGLX_nvidia.so.0",
    "/usr/lib/libGLX_nvidia.so.0",
};

std::vector<std::string> gpuEnv(std::string_view os) {
    if (os != "linux") return {};
    // The player's way to keep the game on the integrated GPU.
    const char* gpu = std::getenv("GPU");
    // An unset GPU gives null, which must not reach string_view.
    if (gpu && std::string_view(gpu) == "igpu") return {};
    for (const std::string& path : nvidiaLibraryPaths) {
        struct stat st;
        // stat follows links, so a dangling link counts as absent.
        if (::stat(path.c_str(), &st) == 0)
            return {"__NV_PRIME_RENDER_OFFLOAD=1", "__GLX_VENDOR_LIBRARY_NAME=nvidia",
                    "__VK_LAYER_NV_optimus=NVIDIA_only"};
    }
    return {};
}

}  // namespace quillhaven
