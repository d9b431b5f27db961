// An archive's links (symbolic and hard): made once every other entry is
// written, so that no entry is ever written through one, and only when they
// stay inside the folder the archive is unpacked into. Where the system
// refuses symbolic links (Windows without developer mode), each becomes a
// copy of what it leads to inside the build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

enum class LinkKind { symbolic, hard };

// Where a link leads, as a cleaned path below the destination ("" for the
// destination itself), or nothing when it leads outside. path is the link's
// own cleaned path below the destination. A symbolic link's target is taken
// from the link's folder: an absolute one leads outside, and ".." may only
// climb from that folder, before any name, since a ".." after a name that
// is itself a link would climb from wherever that link leads. A hard link's
// target names another entry, read as entry names are, from the destination.
std::optional<std::string> linkLeadsTo(LinkKind kind, std::string_view path, std::string_view target);

// A link that was not made, with the reason.
struct SkippedLink {
    std::string name;    // as stored in the archive
    std::string target;  // as stored
    std::string why;     // "it leads outside the build", "its target is missing", ...
    bool operator==(const SkippedLink&) const = default;
};
using SkippedLinks = std::vector<SkippedLink>;

// One line naming the link, its target and why it was skipped.
std::string describe(const SkippedLink& link);

// Makes a symbolic link at path holding target, as symlinkFile does.
using MakeSymlink = Result<> (*)(const std::string& target, const std::string& path);

// The links of one archive, gathered while its other entries are written.
class ArchiveLinks {
public:
    // makeSymlink stands in for the system's call in tests.
    explicit ArchiveLinks(const std::string& dest, MakeSymlink makeSymlink = symlinkFile);

    // A link entry whose path (below the destination) inside has accepted.
    // Its folder is made now, while there is no link it could be made through.
    Result<> add(LinkKind kind, const std::string& path, std::string name, std::string target);
    // A regular file written at path, which hard links may name.
    void wroteFile(const std::string& path);
    // Makes the links in the archive's order. A path already taken is an
    // error; a link leading outside, or a hard link naming no file the
    // archive wrote, is skipped. Once the system refuses a symbolic link for
    // want of privilege, that one and every later one becomes a copy of what
    // it leads to, made after the other links; one whose target is missing,
    // or whose chain or copy would never end, is skipped.
    Result<SkippedLinks> make();

private:
    struct Pending {
        LinkKind kind;
        std::string path, name, target;
    };
    std::string relative(const std::string& path) const;

    std::string root_;
    MakeSymlink makeSymlink_;
    std::vector<Pending> pending_;
    std::unordered_set<std::string> files_;
};

}  // namespace quillhaven
