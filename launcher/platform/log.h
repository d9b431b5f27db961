// The launcher's log: "YYYY/MM/DD HH:MM:SS message" lines, each written in
// one write to the log file and then to standard output, or to standard
// error alone when there is no log file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "launcher/platform/files.h"

namespace quillhaven {

// Opens the log for appending, creating it with mode 0644. It is emptied
// unless continuing, and also when continuing past 1 MiB.
Result<Fd> openLog(const std::string& path, bool continuation);

// Sends later lines to the file (then standard output); an empty Fd sends
// them to standard error alone.
void setLogFile(Fd file);
// Closes the log file; later lines go to standard error.
void closeLog();

void logLine(std::string_view message);

// Whether the terminal's progress line is left open (it ends without a line
// break until the download is whole): a log line written to standard output
// then starts on a line of its own, as after a stop or a failure halfway.
void setOutputLineOpen(bool open);

// The system's side: the log file opened for appending (mode 0644 when new),
// emptied first when asked; and the local time of now.
Result<Fd> openForAppending(const std::string& path, bool empty);
std::tm localTime(std::time_t now);

}  // namespace quillhaven
