// Streamed downloads into a file, with progress: a new temporary file, or
// one continued from where an earlier download stopped.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/platform/http.h"
#include "launcher/transfer/checksum.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Downloads url into a new "download-<digits>" file in dir (mode 0600) and
// returns its path. On failure no file is left. When digest is given, every
// byte written to the file is added to it too, on a second thread while the
// transfer goes on, which spares reading the file back to check it; the
// digest is complete when download returns.
Result<std::string> download(const HttpClient& client, const std::string& url, const std::string& dir,
                             Progress& progress, Sha256* digest = nullptr);

// Downloads url into the file at path (made with mode 0600 when missing),
// taking what the file already holds as the start of the same file and
// asking only for the rest ("Range: bytes=<have>-"). The rest is taken only
// from a 206 whose Content-Range starts where the file ends and runs to the
// end of the file; a 200 replaces what the file held, and a 416 or any other
// answer to the range makes a second request, for the whole file. digest,
// when given, covers the whole file. On failure the file keeps every byte
// received, for the next call, unless a write to it failed: then it is
// removed. Whether the bytes are right is for the caller to check.
Result<> resumeDownload(const HttpClient& client, const std::string& url, const std::string& path,
                        Progress& progress, Sha256* digest = nullptr);

}  // namespace quillhaven
