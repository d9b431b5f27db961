/*
 * Each of the three functions ignores its arguments and returns an error, so none yields a
 * manifest.
 */
#include "launcher/manifest.h"
Result<Manifest> decodeManifest(std::string_view) { return fail("not implemented"); }
Result<std::string> fetchSmall(const HttpClient&, const std::string&) { return fail("not implemented"); }
Result<Manifest> fetchManifest(const HttpClient&, const std::string&) { return fail("not implemented"); }
