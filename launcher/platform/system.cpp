#include "launcher/platform/system.h"

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/platform/certificates.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"

namespace quillhaven {

Result<> OsSystem::rename(const std::string& from, const std::string& to) { return renameFile(from, to); }

Result<> OsSystem::link(const std::string& from, const std::string& to) { return linkFile(from, to); }

Result<> OsSystem::removeFile(const std::string& path) { return quillhaven::removeFile(path); }

Result<> OsSystem::removeAll(const std::string& path) { return quillhaven::removeAll(path); }

Result<> OsSystem::syncFile(const std::string& path) { return quillhaven::syncFile(path); }

Result<> OsSystem::syncFileSystem(const std::string& path) { return quillhaven::syncFileSystem(path); }

Result<> OsSystem::writeFileAtomic(const std::string& path, std::string_view data) {
    return quillhaven::writeFileAtomic(path, data, kFilePermissions);
}

Result<> OsSystem::writeFileAtomic(const std::string& path, const WrittenPieces& source) {
    return quillhaven::writeFileAtomic(path, source, kFilePermissions);
}

bool OsSystem::isDir(const std::string& path) { return quillhaven::isDir(path); }

bool OsSystem::exists(const std::string& path) { return fileInfo(path).has_value(); }

Result<Process> OsSystem::spawn(const std::string& program, const std::vector<std::string>& argv,
                                const ChildSetup& setup) {
    return spawnChild(program, argv, setup);
}

Result<int> OsSystem::startLauncher(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // A stop asked of this launcher is the other one's to act on: it gets it
    // too, and this one ends as that one does, leaving none behind.
    const StopSignals passOn;
    Process launcher = TRY(spawnChild(exe, argv));
    const ExitStatus status = TRY(launcher.waitPassingStops());
    // How the other launcher ended is its own business: it has logged it,
    // unless it couldn't run at all. One that was stopped ended as asked.
    if (stopSignal() == 0 && couldNotRun(status)) return fail(exe + " couldn't run (" + status.text() + ")");
    return status.passedOn();
}

Result<std::string> OsSystem::askVersion(const std::string& exe) {
    return runForAnswer({exe, "--version"}, kVersionWait);
}

namespace {

// An answer is a line or two; past this it is drained, not kept.
constexpr size_t kAnswerLimit = 4096;
// The longest the wait for an answer goes without looking for a stop.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

std::string seconds(std::chrono::seconds t) {
    return std::to_string(t.count()) + (t.count() == 1 ? " second" : " seconds");
}

}  // namespace

Result<std::string> runForAnswer(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    const std::string& program = argv.front();
    const Fd nothing = TRY(openNullDevice());
    auto [readEnd, writeEnd] = TRY(openPipe());
    Process child = TRY(spawnChild(program, argv, {.in = nothing.get(), .out = writeEnd.get(), .err = nothing.get()}));
    writeEnd.reset();

    // Whatever the child does, it is waited for in short turns, each one
    // ended by the time left or a stop, after which it is killed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto nextTurn = [&]() -> Result<std::chrono::milliseconds> {
        TRY(checkStop());
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no answer within " + seconds(limit));
        return std::min(left, kStopCheck);
    };
    auto abandon = [&](Error e) -> Result<std::string> {
        child.kill();
        return fail(std::move(e));
    };

    std::string answer;
    char buf[4096];
    for (;;) {
        auto turn = nextTurn();
        if (!turn) return abandon(std::move(turn).error());
        auto ready = waitForPipe(readEnd, *turn);
        if (!ready) return abandon(std::move(ready).error());
        if (!*ready) continue;
        auto n = readSome(readEnd.get(), buf, sizeof buf, program);
        if (!n) return abandon(std::move(n).error());
        if (*n == 0) break;
        answer.append(buf, std::min(*n, kAnswerLimit - std::min(kAnswerLimit, answer.size())));
    }
    for (;;) {
        auto turn = nextTurn();
        if (!turn) return abandon(std::move(turn).error());
        const auto status = TRY(child.waitFor(*turn));
        if (!status) continue;
        if (!status->succeeded()) return fail(status->text());
        return answer;
    }
}

namespace {

// Output past this is drained but not kept; an error message needs far less.
constexpr size_t kOutputLimit = size_t(1) << 20;

// Everything the child writes until every writer has closed the pipe.
std::string drain(const Fd& fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        Result<size_t> n = readSome(fd.get(), buf, sizeof buf, "powershell");
        if (!n || *n == 0) return out;
        out.append(buf, std::min(*n, kOutputLimit - std::min(kOutputLimit, out.size())));
    }
}

}  // namespace

// Passed as -EncodedCommand, so that the script itself needs no quoting.
Result<> OsSystem::runPowerShell(const std::string& script) {
    auto failed = [](const std::string& runError, std::string_view output) {
        return fail("powershell: " + runError + ": " + std::string(trimSpace(output)));
    };
    const std::string program = "powershell.exe";
    std::vector<std::string> argv = {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-EncodedCommand", base64Encode(toUtf16le(script))};

    auto nothing = openNullDevice();
    if (!nothing) return failed(nothing.error().text(), "");
    auto pipe = openPipe();
    if (!pipe) return failed(pipe.error().text(), "");
    auto& [readEnd, writeEnd] = *pipe;

    // One pipe for both streams keeps their lines in the order written.
    auto child = spawnChild(program, argv,
                            {.in = nothing->get(), .out = writeEnd.get(), .err = writeEnd.get(), .searchPath = true});
    if (!child) return failed(child.error().text(), "");
    writeEnd.reset();

    std::string output = drain(readEnd);
    auto status = child->wait();
    if (!status) return failed(status.error().text(), output);
    if (status->succeeded()) return {};
    return failed(status->text(), output);
}

const HttpClient& OsSystem::http() {
    if (!client_) client_.emplace(defaultClient(findCertificates(*this)));
    return *client_;
}

std::vector<std::string> OsSystem::environment() { return processEnvironment(); }

std::optional<std::string> OsSystem::variable(const std::string& name) { return environmentVariable(name); }

}  // namespace quillhaven
