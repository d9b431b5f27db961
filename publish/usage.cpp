/*
 * Holds the tool's help text and the two ways a command reports that it couldn't do its work. A
 * mistake in the arguments goes through usageMistake and gives status 2; anything that goes wrong
 * after that goes through failure and gives status 1. Both print to standard error and return the
 * status instead of exiting, so a command can write "return failure(...)" and its locals are still
 * destroyed on the way out. The rollout command shows the split: its parser's errors take the
 * first way, the rest of its work the second.
 */
#include "publish/usage.h"

#include <cstdio>

namespace quillhaven {

// A raw literal: line breaks, indentation and quotes reach the reader just as they stand here, and
// a backslash would too. The text starts right after the opening parenthesis, so no blank line
// comes first, and it ends with a newline of its own. A closing parenthesis directly followed by a
// double quote would end the literal early, so keep that pair out of the text. A const at
// namespace scope is private to its source file by default; the extern declaration in usage.h,
// included above, is what lets other files link to this one. The exit statuses in the last line
// must match what the functions below return.
const std::string_view kUsage = R"(usage:
  quillhaven-publish keygen <private-key-file>
      Makes a new Ed25519 key pair. The private key is written as PEM (PKCS#8)
      to a new file readable only by you (an existing file is never
      overwritten), in a folder made readable only by you when it is
      missing; the public key is printed as the base64 text that
      QUILLHAVEN_MANIFEST_KEY takes.
  quillhaven-publish pubkey <private-key-file>
      Prints the public key of an existing private key again.
  quillhaven-publish index <build-folder> --store <store-folder> -o <index-file>
      Cuts each file of the build into chunks (32 KiB to 512 KiB, cut where
      the content says, so that a change moves only the chunks around it),
      adds each chunk the store lacks, compressed, as <store>/<xx>/<sha256>,
      and writes the build's index. One store serves every version: upload
      the store's new chunks, then the index, then the manifest.
  quillhaven-publish release <build-folder> --version V --os linux|windows --base-url URL
                             --key <private-key-file> --out <upload-folder> [--run PATH]
                             [--channel NAME] [--rollout PERCENT] [--launcher-version V
                              [--launcher-linux FILE] [--launcher-windows FILE]]
      Everything a version needs, in one command: the build's archive
      (quillhaven-V-OS.tar.gz, or .zip for windows), its index and the
      store's new chunks (<upload-folder>/store/, shared by every version),
      and manifest.json with its .sig, all served below URL, then the
      checks of `check` on the result. A manifest already in the folder
      keeps its launcher section, and its other system's build when that is
      of the same version, so one manifest ships linux and windows. Nothing
      is replaced but the manifest and its signature; a failure takes away
      what it added. Prints the files to upload, in order: the new chunks
      first, the manifest and its signature last.
      --channel NAME (letters, digits, "-" and "_", at most 32) writes that
      channel's manifest-NAME.json and its .sig instead, beside
      manifest.json, sharing the store; launchers started with
      --channel NAME follow it. "default" is manifest.json.
      --launcher-version with a launcher file per system ships that launcher
      too: the files are copied in as quillhaven-launcher-V and
      QuillhavenLauncher-V.exe and announced in the manifest; files of the
      same launcher version already announced stay.
      --rollout PERCENT ships the version to that share of installs only
      (0 to 100): the others keep the version the folder's manifest named
      before, kept in the manifest with its builds.
  quillhaven-publish rollout <upload-folder> --percent N --key <private-key-file>
      Changes the share of installs that the folder manifest's rollout
      reaches and signs the manifest again, after the checks of `check`:
      100 ships the version to every install (the previous version leaves
      the manifest), 0 halts it. An install in the share stays in as it grows.
  quillhaven-publish manifest --version V --os OS --url URL --file FILE [--run PATH]
                              [--index-url URL --index-file FILE --store-url URL]
                              [--os OS --url URL --file FILE [--run PATH] [...]]...
                              [--launcher-version V [--launcher-os OS]
                               --launcher-url URL --launcher-file FILE]... [-o OUT]
      Writes a manifest (to standard output without -o, else to OUT, saying
      so), computing the SHA-256 of each file, after the checks of `check`
      on the files given.
      OS is "linux" or "windows". --run is the game's executable inside the
      archive, relative to its top (a top folder in the archive is part of
      it); the game starts in that top. Without --run it is Quillhaven.x86_64,
      and starts without the manifest (offline, server down) always use
      Quillhaven.x86_64, so a build should hold it.
      --launcher-os defaults to the first --os.
      --index-url, --index-file (the index that `index` wrote) and
      --store-url (the chunk store's URL, ending in /) let launchers that
      have a version installed fetch only the chunks that changed.
  quillhaven-publish sign <private-key-file> <manifest>
      Writes the signature file <manifest>.sig, for a manifest that launchers
      accept only. Upload both together.
  quillhaven-publish verify <public-keys-base64> <manifest>
      Checks <manifest> and <manifest>.sig as the launcher does and prints
      what the launcher would read.
  quillhaven-publish check <public-keys-base64> <folder> [--channel NAME]
      Does with a folder ready for upload what every launcher will do: reads
      <folder>/manifest.json (with --channel, manifest-NAME.json) and its
      .sig, says which key signed it, and finds each file the manifest
      names by the last element of its URL in <folder>. It checks the
      signature, the version, the OS keys, the URLs, each file's SHA-256,
      unpacks each game archive (in $TMPDIR) and checks that its executable
      and Quillhaven.x86_64 are there and executable, and checks that the
      launcher file is an executable for its system with the announced
      version and a key that verifies the manifest. Errors (exit status 1)
      and warnings go to standard error, one line each. A build with an
      index has its index found the same way, and every chunk the index
      names read from the store's folder (the last element of the store's
      URL), inflated and checked against its SHA-256.
  quillhaven-publish check <public-keys-base64> <https://.../manifest.json> [--channel NAME]
      The same checks on the publication as players get it (with
      --channel, on .../manifest-NAME.json, as launchers derive it): fetches the
      manifest, its .sig and every file the manifest names from their URLs
      (http or https) exactly as a launcher does, through any cache on the
      way, into $TMPDIR, and every chunk of each index from the store's
      URL. Each failure names the URL and how it failed.
Public keys are base64 (44 characters); several, separated by commas, are
the keys a launcher trusts, and a manifest signed by any of them passes.
Input files must be regular files; an output never replaces an input.
Exit status: 0 done, 1 failed, 2 used wrongly.
)";

// The mistake stays on the screen: the whole usage would push it off.
int usageMistake(const std::string& text) {
    // Prints two lines, the mistake and then where to find help. For a repeated option the first
    // reads "quillhaven-publish: --percent given twice". The text goes in through %s and never as
    // the format, because it can quote what the user typed: a "%" in an unknown option is then
    // printed as it is. The newline is added here, so callers pass the text without one.
    std::fprintf(stderr, "quillhaven-publish: %s\nquillhaven-publish --help lists the commands and their options\n",
                 text.c_str());
    // Differs from the 1 of a failure, so that a script can tell a wrong command line from work
    // that went wrong.
    return 2;
}

// For errors met once the arguments are accepted, such as a key that can't be read. It gives no
// pointer to the help, since the command line wasn't at fault, and it prints the error's whole
// text: a caller that wants the file named puts the path in first, as the rollout command does
// with Error::wrap.
int failure(const Error& e) {
    std::fprintf(stderr, "quillhaven-publish: %s\n", e.text().c_str());
    return 1;
}

}  // namespace quillhaven
