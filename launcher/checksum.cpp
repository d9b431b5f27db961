#include "launcher/checksum.h"
Result<> checkSum(const std::string&, std::string_view) { return fail("not implemented"); }
std::string shortHash(std::string_view s) { return std::string(s.substr(0, 12)); }
