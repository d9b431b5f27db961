#include "launcher/main.h"
std::string dataDir() { return "."; }
Result<> start(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) { return fail("not implemented"); }
int launcherMain(int, char**) { return 1; }
