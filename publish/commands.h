// The subcommands of quillhaven-publish, the publisher's tool. Each returns
// the process's exit status: 0 done, 1 failed, 2 used wrongly.
#pragma once

#include <string>
#include <vector>

#include "launcher/error.h"

using Args = std::vector<std::string>;

// keygen <private-key-file>
int keygenCommand(const Args& args);
// sign <private-key-file> <manifest>
int signCommand(const Args& args);
// verify <public-key-base64> <manifest>
int verifyCommand(const Args& args);
// manifest --version V --os OS --url URL --file FILE [--run PATH] ... [-o OUT]
int manifestCommand(const Args& args);

// Report a usage mistake (status 2) or a failure (status 1) on standard error.
int usageMistake(const std::string& text);
int failure(const Error& e);
