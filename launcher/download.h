// Streamed downloads into a temporary file, with progress.
#pragma once

#include <string>

#include "launcher/error.h"
#include "launcher/http.h"
#include "launcher/ui.h"

// Downloads url into a new "download-<digits>" file in dir (mode 0600) and
// returns its path. On failure no file is left.
Result<std::string> download(const HttpClient& client, const std::string& url, const std::string& dir,
                             Progress& progress);
