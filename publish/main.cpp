// quillhaven-publish: makes keys, manifests and their signatures with the
// launcher's own code, so what it accepts the launcher accepts too.
#include <cstdio>
#include <string_view>

#include "publish/commands.h"
#include "publish/usage.h"

using namespace quillhaven;

int main(int argc, char** argv) {
    if (argc < 2) return usageMistake("no command given");
    std::string_view command = argv[1];
    Args args(argv + 2, argv + argc);
    auto isHelp = [](std::string_view a) { return a == "-h" || a == "--help"; };
    // "keygen --help" asks for help, not for a key in a file named --help.
    if (command == "help" || isHelp(command) || (!args.empty() && isHelp(args[0]))) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (command == "keygen") return keygenCommand(args);
    if (command == "pubkey") return pubkeyCommand(args);
    if (command == "check") return checkCommand(args);
    if (command == "sign") return signCommand(args);
    if (command == "verify") return verifyCommand(args);
    if (command == "manifest") return manifestCommand(args);
    if (command == "index") return indexCommand(args);
    if (command == "release") return releaseCommand(args);
    if (command == "rollout") return rolloutCommand(args);
    return usageMistake("unknown command " + quote(command));
}
