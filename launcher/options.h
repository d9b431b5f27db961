// The launcher's command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

struct Options {
    std::string manifest;
    bool console = false;
    std::string dir;
    bool noInstall = false;
    bool updated = false;
    std::vector<std::string> rest;  // the game's arguments
};

// The usage listing and parse errors go to standard error; a help request or
// an error asks the caller to exit with the given status.
struct ExitWith {
    int status;
};

std::variant<Options, ExitWith> parseOptions(int argc, char** argv);
// The usage listing for the program name as invoked.
std::string usage(const std::string& program);
