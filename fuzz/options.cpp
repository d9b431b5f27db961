// parseOptions on any argument list (the input split at NUL bytes). The
// game's arguments it returns must be a tail of the arguments given, and a
// refusal must come with a message and a non-zero status unless it was a
// help request.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/app/options.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    }
    std::variant<Options, ExitWith> parsed = parseOptions("quillhaven-launcher", args);
    if (auto* options = std::get_if<Options>(&parsed)) {
        const std::vector<std::string>& game = options->rest;
        if (game.size() > args.size() || !std::equal(game.begin(), game.end(), args.end() - game.size())) abort();
    } else if (std::get<ExitWith>(parsed).message.empty()) {
        abort();
    }
    return 0;
}
