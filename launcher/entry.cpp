#include "launcher/main.h"
#include "launcher/signing.h"

// A broken built-in key stops the program before main runs.
[[maybe_unused]] static const PublicKey& builtInKey = manifestPublicKey();

int main(int argc, char** argv) { return launcherMain(argc, argv); }
