// The subcommands of quillhaven-publish, the publisher's tool. Each returns
// the process's exit status: 0 done, 1 failed, 2 used wrongly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/manifest/signing.h"

namespace quillhaven {

using Args = std::vector<std::string>;

// keygen <private-key-file>
int keygenCommand(const Args& args);
// pubkey <private-key-file>: prints the public key again
int pubkeyCommand(const Args& args);
// sign <private-key-file> <manifest>
int signCommand(const Args& args);
// verify <public-keys-base64> <manifest>
int verifyCommand(const Args& args);
// check <public-keys-base64> <folder> [--channel NAME]: everything a
// launcher will do with the published folder, before it is uploaded
int checkCommand(const Args& args);
// manifest --version V --os OS --url URL --file FILE [--run PATH] ... [-o OUT]
int manifestCommand(const Args& args);
// index <build-folder> --store <store-folder> -o <index-file>
int indexCommand(const Args& args);
// release <build-folder> --version V --os OS --base-url URL --key FILE --out FOLDER [--run PATH]
int releaseCommand(const Args& args);
// rollout <upload-folder> --percent N --key FILE
int rolloutCommand(const Args& args);

// A manifest file, bounded as launchers bound it.
Result<std::string> readManifest(const std::string& path);
// The base64 public keys a launcher is built with, separated by commas; the
// error is a usage mistake's text.
Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);

}  // namespace quillhaven
