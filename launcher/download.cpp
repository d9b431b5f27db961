#include "launcher/download.h"
Result<std::string> download(const HttpClient&, const std::string&, const std::string&, Progress&) { return fail("not implemented"); }
