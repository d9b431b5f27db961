#include "launcher/install.h"
std::string installed(const std::string&) { return ""; }
bool isDir(const std::string&) { return false; }
Result<> install(const HttpClient&, const std::string&, const std::string&, Progress&, const Build&) { return fail("not implemented"); }
void prune(const std::string&, const std::string&) {}
