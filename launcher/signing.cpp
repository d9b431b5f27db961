/*
 * Builds the manifest key once, on first use, and shares it by reference; verify returns an error
 * for every input.
 */
#include "launcher/signing.h"
#include "launcher/settings.h"
PublicKey mustKey(std::string_view) { return {}; }
const PublicKey& manifestPublicKey() { static const PublicKey key = mustKey(manifestKeyText); return key; }
Result<> verify(const PublicKey&, std::string_view, std::string_view) { return fail("not implemented"); }
