#include "launcher/app/main.h"
#include "launcher/manifest/signing.h"

// A broken built-in key stops the program before main runs.
[[maybe_unused]] static const quillhaven::PublicKey& builtInKey = quillhaven::manifestPublicKey();

int main(int argc, char** argv) { return quillhaven::launcherMain(argc, argv); }
