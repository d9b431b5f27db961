// quillhaven-publish: makes keys, manifests and their signatures with the
// launcher's own code, so what it accepts the launcher accepts too.
#include <cstdio>
#include <string_view>

#include "publish/commands.h"

namespace {

constexpr std::string_view kUsage = R"(usage:
  quillhaven-publish keygen <private-key-file>
      Makes a new Ed25519 key pair. The private key is written as PEM (PKCS#8)
      to a new file readable only by you; the public key is printed as the
      base64 text that QUILLHAVEN_MANIFEST_KEY takes.
  quillhaven-publish sign <private-key-file> <manifest>
      Writes the signature file <manifest>.sig.
  quillhaven-publish verify <public-key-base64> <manifest>
      Checks <manifest> and <manifest>.sig as the launcher does and prints
      what the launcher would read.
  quillhaven-publish manifest --version V --os OS --url URL --file FILE [--run PATH]
                              [--os OS --url URL --file FILE [--run PATH]]...
                              [--launcher-version V [--launcher-os OS]
                               --launcher-url URL --launcher-file FILE]... [-o OUT]
      Writes a manifest (to standard output without -o), computing the
      SHA-256 of each file. --launcher-os defaults to the first --os.
)";

}  // namespace

int usageMistake(const std::string& text) {
    std::fprintf(stderr, "quillhaven-publish: %s\n%s", text.c_str(), kUsage.data());
    return 2;
}

int failure(const Error& e) {
    std::fprintf(stderr, "quillhaven-publish: %s\n", e.text().c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) return usageMistake("no command given");
    std::string_view command = argv[1];
    Args args(argv + 2, argv + argc);
    if (command == "help" || command == "-h" || command == "--help") {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (command == "keygen") return keygenCommand(args);
    if (command == "sign") return signCommand(args);
    if (command == "verify") return verifyCommand(args);
    if (command == "manifest") return manifestCommand(args);
    return usageMistake("unknown command " + quote(command));
}
