#include "launcher/app/main.h"
#include "launcher/manifest/signing.h"

// A broken built-in key list stops the program before main runs.
[[maybe_unused]] static const std::vector<quillhaven::PublicKey>& builtInKeys = quillhaven::manifestPublicKeys();

int main(int argc, char** argv) { return quillhaven::launcherMain(argc, argv); }
