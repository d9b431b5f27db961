#include "launcher/unpack.h"
Result<> unpack(const std::string&, const std::string&, const std::string&) { return fail("not implemented"); }
Result<std::string> inside(const std::string&, const std::string&) { return fail("not implemented"); }
Result<> unzip(const std::string&, const std::string&) { return fail("not implemented"); }
Result<> untar(const std::string&, const std::string&) { return fail("not implemented"); }
Result<> writeFile(const std::string&, const ByteSource&, mode_t) { return fail("not implemented"); }
