// Streamed downloads into a temporary file, with progress.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/install/checksum.h"
#include "launcher/platform/http.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Downloads url into a new "download-<digits>" file in dir (mode 0600) and
// returns its path. On failure no file is left. When digest is given, every
// byte written to the file is added to it too, on a second thread while the
// transfer goes on, which spares reading the file back to check it; the
// digest is complete when download returns.
Result<std::string> download(const HttpClient& client, const std::string& url, const std::string& dir,
                             Progress& progress, Sha256* digest = nullptr);

}  // namespace quillhaven
