// The one stand-in for the system in the tests: it does what the real one
// does with files, records every file and process call as one line ("rename
// <from> <to>"), fails the calls a test names, starts nothing (a launcher
// asked for its version answers "3"), serves HTTP
// from a table instead of the network, and answers for the environment and
// for what exists where a test says so.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/platform/system.h"

namespace quillhaven {

class RecordingSystem : public OsSystem {
public:
    // Every recorded call that starts with one of these fails with EIO, doing nothing.
    std::vector<std::string> failing;
    // A recorded call that is one of these fails with its error, doing nothing.
    std::map<std::string, Error> failures;
    // With this set, the file calls succeed without acting on any file.
    bool touchesNothing = false;
    // With this set, spawn starts the program for real.
    bool startsProcesses = false;
    // The status every launcher started ends with, and what every launcher
    // asked for its version answers.
    int launcherStatus = 0;
    std::string versionAnswer = "3\n";
    // URL to body; any other URL answers "404 Not Found".
    std::map<std::string, std::string> served;
    // With this set, a request for a served body's bytes from N on
    // ("Range: bytes=N-") gets them in a 206; else the whole body comes.
    bool servesRanges = false;
    std::vector<std::string> calls;
    // Variables set (a value) or unset (none) for this system; others are the process's.
    std::map<std::string, std::optional<std::string>> variables;
    // With these set, the only files and folders there are for exists and
    // isDir; the file calls above still act on the real ones.
    std::optional<std::set<std::string>> files, folders;

    Result<> rename(const std::string& from, const std::string& to) override {
        TRY(record("rename " + from + " " + to));
        return touchesNothing ? Result<>() : OsSystem::rename(from, to);
    }
    Result<> link(const std::string& from, const std::string& to) override {
        TRY(record("link " + from + " " + to));
        return touchesNothing ? Result<>() : OsSystem::link(from, to);
    }
    Result<> removeFile(const std::string& path) override {
        TRY(record("removeFile " + path));
        return touchesNothing ? Result<>() : OsSystem::removeFile(path);
    }
    Result<> removeAll(const std::string& path) override {
        TRY(record("removeAll " + path));
        return touchesNothing ? Result<>() : OsSystem::removeAll(path);
    }
    Result<> syncFile(const std::string& path) override {
        TRY(record("syncFile " + path));
        return touchesNothing ? Result<>() : OsSystem::syncFile(path);
    }
    Result<> syncFileSystem(const std::string& path) override {
        TRY(record("sync " + path));
        return touchesNothing ? Result<>() : OsSystem::syncFileSystem(path);
    }
    Result<> writeFileAtomic(const std::string& path, std::string_view data) override {
        TRY(record("write " + path));
        return touchesNothing ? Result<>() : OsSystem::writeFileAtomic(path, data);
    }
    Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source) override {
        TRY(record("write " + path));
        return touchesNothing ? Result<>() : OsSystem::writeFileAtomic(path, source);
    }
    bool isDir(const std::string& path) override {
        if (folders) return folders->contains(path);
        return OsSystem::isDir(path);
    }
    bool exists(const std::string& path) override {
        if (files || folders) return (files && files->contains(path)) || (folders && folders->contains(path));
        return OsSystem::exists(path);
    }
    Result<Process> spawn(const std::string& program, const std::vector<std::string>& argv,
                          const ChildSetup& setup) override {
        TRY(record("spawn " + joined(program, argv)));
        if (startsProcesses) return OsSystem::spawn(program, argv, setup);
        return Process();
    }
    Result<int> startLauncher(const std::string& exe, const std::vector<std::string>& args) override {
        TRY(record("startLauncher " + joined(exe, args)));
        return launcherStatus;
    }
    Result<std::string> askVersion(const std::string& exe) override {
        TRY(record("askVersion " + exe));
        return versionAnswer;
    }
    Result<> runPowerShell(const std::string& script) override { return record("powershell " + script); }
    std::optional<std::string> variable(const std::string& name) override {
        if (auto it = variables.find(name); it != variables.end()) return it->second;
        return OsSystem::variable(name);
    }
    const HttpClient& http() override { return client_; }

    // The recorded calls that start with prefix.
    std::vector<std::string> callsTo(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const std::string& c : calls)
            if (c.starts_with(prefix)) found.push_back(c);
        return found;
    }

private:
    Result<> record(std::string call) {
        calls.push_back(call);
        if (auto f = failures.find(call); f != failures.end()) return fail(f->second);
        for (const std::string& f : failing)
            if (call.starts_with(f)) return fail(Error::sys("injected", call, EIO));
        return {};
    }
    static std::string joined(const std::string& first, const std::vector<std::string>& rest) {
        std::string line = first;
        for (const std::string& r : rest) line += " " + r;
        return line;
    }

    std::mutex httpMutex_;
    // Records "GET <url>", with " (<header>)" for each extra header line.
    HttpClient client_{[this](const std::string& url, const std::vector<std::string>& headers,
                              const HttpClient::OnResponse& onResponse, const HttpClient::OnData& onData) -> Result<> {
        std::string call = "GET " + url;
        for (const std::string& h : headers) call += " (" + h + ")";
        // Chunks are fetched on several threads at once.
        std::unique_lock lock(httpMutex_);
        calls.push_back(call);
        if (auto f = failures.find(call); f != failures.end()) return fail(f->second);
        auto found = served.find(url);
        const std::optional<std::string> hit =
            found == served.end() ? std::nullopt : std::optional<std::string>(found->second);
        lock.unlock();
        if (!hit) return onResponse({.status = 404, .statusText = "404 Not Found"});
        const std::string& body = *hit;
        size_t from = 0;
        for (const std::string& h : headers)
            if (servesRanges && h.starts_with("Range: bytes=")) from = std::stoul(h.substr(13));
        if (from >= body.size() && from > 0)
            return onResponse({.status = 416, .statusText = "416 Range Not Satisfiable"});
        if (from > 0) {
            const std::string range = std::to_string(from) + "-" + std::to_string(body.size() - 1);
            TRY(onResponse({.status = 206, .statusText = "206 Partial Content",
                            .contentLength = int64_t(body.size() - from),
                            .contentRange = "bytes " + range + "/" + std::to_string(body.size())}));
        } else {
            TRY(onResponse({.status = 200, .statusText = "200 OK", .contentLength = int64_t(body.size())}));
        }
        if (from == body.size()) return {};
        return onData(std::string_view(body).substr(from));
    }};
};

}  // namespace quillhaven
