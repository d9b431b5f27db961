// The launcher's command line: eight options in the manner of Go's flag
// package (one or two dashes, "=" values, parsing stops at the first
// argument that is not an option).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillhaven {

struct Options {
    std::string manifest;  // defaults to the built-in manifest URL
    std::string channel;   // a channel name; empty when not given
    bool console = false;
    std::string dir;
    bool noInstall = false;
    bool updated = false;
    bool repair = false;  // check the installed build against its index first
    bool version = false;  // print the version, and do nothing else
    std::vector<std::string> rest;  // the game's arguments
};

// A help request or a command-line error: the caller writes message to
// standard error and exits with status.
struct ExitWith {
    int status;
    std::string message;
};

// Parses args, the arguments after the program name. program is the name
// as invoked, shown in the usage listing.
std::variant<Options, ExitWith> parseOptions(std::string_view program, const std::vector<std::string>& args);

// The usage listing for the program name as invoked.
std::string usage(std::string_view program);

}  // namespace quillhaven
