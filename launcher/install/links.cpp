/*
 * Holds back an archive's links until its files are written, then makes those that stay inside the
 * build. add queues a link, wroteFile notes a written file, and make works through the queue in
 * order, judging each target by its text with linkLeadsTo. Call make last: a hard link to a file
 * not yet noted is skipped. Refused links are returned with a reason, while a failed file
 * operation ends make with an error.
 */
#include "launcher/install/links.h"

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

constexpr std::string_view kOutside = "it leads outside the build";
constexpr std::string_view kNoFile = "it names no file of the build";

// The path's names, without empty and "." elements.
std::vector<std::string_view> namesOf(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        // "a/./b//c" gives a, b, c.
        if (!name.empty() && name != ".") names.push_back(name);
        path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    }
    return names;
}

}  // namespace

// A symbolic target counts from the link's folder, a hard one from the build's root. For the link
// a/b/l, the target "../c" leads to a/c if symbolic and to nothing if hard.
std::optional<std::string> linkLeadsTo(LinkKind kind, std::string_view path, std::string_view target) {
    std::vector<std::string_view> at;
    const bool symbolic = kind == LinkKind::symbolic;
    if (symbolic) {
        if (target.empty() || target.starts_with('/')) return std::nullopt;
        at = namesOf(path);
        if (!at.empty()) at.pop_back();
    }
    bool named = false;
    for (std::string_view name : namesOf(target)) {
        // A symbolic target may climb only before its first name: that name could itself be a
        // link, and ".." would then go up from wherever it leads.
        if (name != "..") {
            at.push_back(name);
            named = true;
        } else if (at.empty() || (symbolic && named)) {
            return std::nullopt;
        } else {
            at.pop_back();
        }
    }
    std::string out;
    // The slash goes only between names; no names give "", the root itself.
    for (std::string_view name : at) (out.empty() ? out : out += '/') += name;
    return out;
}

std::string describe(const SkippedLink& link) {
    return "the link " + quote(link.name) + " -> " + quote(link.target) + ": " + link.why;
}

ArchiveLinks::ArchiveLinks(const std::string& dest) : root_(cleanPath(dest)) {}

std::string ArchiveLinks::relative(const std::string& path) const {
    // path must lie under root_, as the prefix and its slash are cut off by length alone.
    return path.size() > root_.size() ? path.substr(root_.size() + 1) : "";
}

Result<> ArchiveLinks::add(LinkKind kind, const std::string& path, std::string name, std::string target) {
    TRY(makeDirs(dirName(path)));
    pending_.push_back({kind, path, std::move(name), std::move(target)});
    return {};
}

void ArchiveLinks::wroteFile(const std::string& path) { files_.insert(relative(path)); }

Result<SkippedLinks> ArchiveLinks::make() {
    SkippedLinks skipped;
    for (const Pending& link : pending_) {
        const std::string path = relative(link.path);
        const std::optional<std::string> to = linkLeadsTo(link.kind, path, link.target);
        if (!to) {
            skipped.push_back({link.name, link.target, std::string(kOutside)});
        } else if (link.kind == LinkKind::symbolic) {
            // Written as the archive gave it, since the system also reads it from the link's
            // folder.
            TRY(symlinkFile(link.target, link.path));
        } else if (!files_.contains(*to)) {
            // Only a file the archive wrote: its path holds no link, as every
            // link is made later and none where anything already is.
            skipped.push_back({link.name, link.target, std::string(kNoFile)});
        } else {
            TRY(linkFile(joinPath(root_, *to), link.path));
            // A later hard link in the queue may name this one as its file.
            files_.insert(path);
        }
    }
    return skipped;
}

}  // namespace quillhaven
