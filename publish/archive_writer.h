// A build's archive, written as the build is indexed: a .tar.gz for Linux,
// a .zip for Windows, each as the launcher unpacks it. Entries come in the
// index's order with their permission bits, one fixed time and owned by
// nobody in particular, so the same build makes the same archive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"
#include "publish/indexer.h"
#include "publish/parallel_gzip.h"

struct archive;

namespace quillhaven {

enum class ArchiveKind { tarGz, zip };

class ArchiveWriter : public BuildSink {
public:
    // Writes into fd, which stays the caller's; path names it in errors.
    static Result<std::unique_ptr<ArchiveWriter>> start(const Fd& fd, ArchiveKind kind, const std::string& path);
    ~ArchiveWriter() override;

    Result<> file(const std::string& name, const FileInfo& info) override;
    Result<> bytes(std::string_view data) override;
    // A link leading outside the build is refused: players' launchers would
    // skip it.
    Result<> link(const std::string& name, const std::string& target) override;
    // Ends the archive; its bytes are all written when this returns.
    Result<> finish();

private:
    ArchiveWriter(struct archive* a, std::string path) : archive_(a), path_(std::move(path)) {}
    Error archiveError(const std::string& what) const;
    static long writeGzip(struct archive* a, void* writer, const void* data, size_t size);
    // The file being written got as many bytes as it had when it was listed.
    Result<> endFile();

    struct archive* archive_;
    std::string path_;
    std::unique_ptr<ParallelGzip> gzip_;  // a tar's, on every core
    std::string fileName_;
    int64_t declared_ = 0, written_ = 0;
};

}  // namespace quillhaven
