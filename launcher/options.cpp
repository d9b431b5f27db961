/*
 * Answers each command line with status 2, usage with nothing.
 */
#include "launcher/options.h"
std::variant<Options, ExitWith> parseOptions(int, char**) { return ExitWith{2}; }
std::string usage(const std::string&) { return ""; }
