#include "launcher/app/gpu.h"

namespace quillhaven {

std::vector<std::string> gpuEnv(System& sys, std::string_view os) {
    if (os != "linux") return {};
    // The player's way to keep the game on the integrated GPU.
    if (sys.variable("GPU") == "igpu") return {};
    for (std::string_view path : kNvidiaLibraryPaths)
        if (sys.exists(std::string(path)))
            return {"__NV_PRIME_RENDER_OFFLOAD=1", "__GLX_VENDOR_LIBRARY_NAME=nvidia",
                    "__VK_LAYER_NV_optimus=NVIDIA_only"};
    return {};
}

}  // namespace quillhaven
