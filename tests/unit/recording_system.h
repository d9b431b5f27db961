// A system that does what the real one does with files, records every file
// and process call as one line ("rename <from> <to>"), fails the calls a test
// names, starts nothing, and serves HTTP from a table instead of the network.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "launcher/platform/system.h"

namespace quillhaven {

class RecordingSystem : public OsSystem {
public:
    // Every recorded call that starts with one of these fails with EIO, doing nothing.
    std::vector<std::string> failing;
    // URL to body; any other URL answers "404 Not Found".
    std::map<std::string, std::string> served;
    std::vector<std::string> calls;

    Result<> rename(const std::string& from, const std::string& to) override {
        TRY(record("rename " + from + " " + to));
        return OsSystem::rename(from, to);
    }
    Result<> link(const std::string& from, const std::string& to) override {
        TRY(record("link " + from + " " + to));
        return OsSystem::link(from, to);
    }
    Result<> removeFile(const std::string& path) override {
        TRY(record("removeFile " + path));
        return OsSystem::removeFile(path);
    }
    Result<> removeAll(const std::string& path) override {
        TRY(record("removeAll " + path));
        return OsSystem::removeAll(path);
    }
    Result<> syncFile(const std::string& path) override {
        TRY(record("syncFile " + path));
        return OsSystem::syncFile(path);
    }
    Result<> syncFileSystem(const std::string& path) override {
        TRY(record("sync " + path));
        return OsSystem::syncFileSystem(path);
    }
    Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) override {
        TRY(record("write " + path));
        return OsSystem::writeFileAtomic(path, data, mode);
    }
    Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& argv,
                        const ChildSetup&) override {
        TRY(record("spawn " + joined(program, argv)));
        return pid_t(1);
    }
    Result<> startLauncher(const std::string& exe, const std::vector<std::string>& args) override {
        return record("startLauncher " + joined(exe, args));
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
        for (const std::string& f : failing)
            if (call.starts_with(f)) return fail(Error::sys("injected", call, EIO));
        return {};
    }
    static std::string joined(const std::string& first, const std::vector<std::string>& rest) {
        std::string line = first;
        for (const std::string& r : rest) line += " " + r;
        return line;
    }

    HttpClient client_{[this](const std::string& url, const HttpClient::OnResponse& onResponse,
                              const HttpClient::OnData& onData) -> Result<> {
        calls.push_back("GET " + url);
        auto found = served.find(url);
        if (found == served.end()) return onResponse({.status = 404, .statusText = "404 Not Found"});
        TRY(onResponse({.status = 200, .statusText = "200 OK", .contentLength = int64_t(found->second.size())}));
        if (found->second.empty()) return {};
        return onData(found->second);
    }};
};

}  // namespace quillhaven
