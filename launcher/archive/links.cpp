#include "launcher/archive/links.h"

#include <cerrno>
#include <unordered_map>

#include "launcher/archive/extract.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

constexpr std::string_view kOutside = "it leads outside the build";
constexpr std::string_view kNoFile = "it names no file of the build";
constexpr std::string_view kMissing = "its target is missing";
constexpr std::string_view kLoop = "it leads round in a loop";
// As many links in a row as Linux follows before it gives up.
constexpr int kLongestChain = 40;

// The path's names, without empty and "." elements.
std::vector<std::string_view> namesOf(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (!name.empty() && name != ".") names.push_back(name);
        path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    }
    return names;
}

// Whether the cleaned path below the destination is folder or inside it
// ("" is the destination itself).
bool within(std::string_view path, std::string_view folder) {
    return folder.empty() || path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

Result<> copyFile(const std::string& from, const std::string& to, Permissions perms) {
    Fd in = TRY(openRegularFile(from));
    return writeFile(to, [&](char* buf, size_t size) { return readSome(in.get(), buf, size, from); }, perms);
}

// The folders and files of the tree at from, in a new folder to. Nothing
// else is copied: the tree holds no link the system made.
Result<> copyTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::string>> folders{{from, to}};
    while (!folders.empty()) {
        const auto [source, copy] = std::move(folders.back());
        folders.pop_back();
        TRY(makeDirs(copy));
        for (const FolderEntry& e : TRY(listFolder(source))) {
            const std::string child = joinPath(source, e.name), childCopy = joinPath(copy, e.name);
            if (e.folder) {
                folders.emplace_back(child, childCopy);
                continue;
            }
            const FileInfo info = TRY(fileInfo(child, Links::keep));
            if (info.kind == FileKind::file) TRY(copyFile(child, childCopy, info.perms));
        }
    }
    return {};
}

// A symbolic link the system refused to make.
struct Refused {
    std::string name, target;  // as stored
    std::string path;          // where it goes
    std::string at, leadsTo;   // cleaned, below the destination
};

// Puts in each refused link's place a copy of what it leads to. A game
// finds its files by the names its links give them (a library by its
// soname, a folder by an older name): with the link skipped the game would
// miss that file, with a copy it only takes more disk space. The refused
// links are not on the disk, so each chain is followed here; and a folder is
// copied once every refused link inside it is, so that the copy holds them.
class LinkCopier {
public:
    LinkCopier(const std::string& root, std::vector<Refused> refused, SkippedLinks& skipped)
        : root_(root), links_(std::move(refused)), state_(links_.size(), State::waiting), skipped_(skipped) {
        for (size_t i = 0; i < links_.size(); ++i) byPath_.emplace(links_[i].at, i);
    }

    Result<> copyAll() {
        for (size_t i = 0; i < links_.size(); ++i)
            if (state_[i] == State::waiting) TRY(copy(i));
        return {};
    }

private:
    enum class State { waiting, copying, done };

    // path with every refused link along it replaced by where that link
    // leads, or nothing when the chain goes on past kLongestChain links.
    std::optional<std::string> resolve(std::string path) const {
        for (int hops = 0;; ++hops) {
            std::optional<std::pair<size_t, size_t>> link;  // which, and the length of its path
            for (size_t end = path.find('/'); !link; end = path.find('/', end + 1)) {
                if (auto it = byPath_.find(path.substr(0, end)); it != byPath_.end())
                    link.emplace(it->second, std::min(end, path.size()));
                if (end == std::string::npos) break;
            }
            if (!link) return path;
            if (hops == kLongestChain) return std::nullopt;
            const std::string& to = links_[link->first].leadsTo;
            const std::string rest = path.substr(link->second);
            path = to.empty() && !rest.empty() ? rest.substr(1) : to + rest;
        }
    }

    Result<> skip(size_t i, std::string_view why) {
        state_[i] = State::done;
        skipped_.push_back({links_[i].name, links_[i].target, std::string(why)});
        return {};
    }

    Result<> copy(size_t i) {
        const Refused& link = links_[i];
        // A path already taken is an error, as it is for a link.
        if (fileInfo(link.path, Links::keep)) return fail(Error::sys("copy", link.path, EEXIST));
        state_[i] = State::copying;
        const std::optional<std::string> from = resolve(link.leadsTo);
        // A folder can't hold a copy of itself.
        if (!from || within(link.at, *from)) return skip(i, kLoop);
        const std::string source = joinPath(root_, *from);
        auto info = fileInfo(source, Links::keep);
        if (!info) {
            const Error& e = info.error();
            if (e.is(std::errc::no_such_file_or_directory) || e.is(std::errc::not_a_directory))
                return skip(i, kMissing);
            return fail(std::move(info).error());
        }
        if (info->kind == FileKind::folder) {
            for (size_t j = 0; j < links_.size(); ++j) {
                if (j == i || !within(links_[j].at, *from)) continue;
                if (state_[j] == State::copying) return skip(i, kLoop);
                if (state_[j] == State::waiting) TRY(copy(j));
            }
            TRY(copyTree(source, link.path));
        } else if (info->kind == FileKind::file) {
            TRY(copyFile(source, link.path, info->perms));
        } else {
            // Nothing the build's entries made: no link is followed here.
            return skip(i, kMissing);
        }
        state_[i] = State::done;
        return {};
    }

    const std::string& root_;
    std::vector<Refused> links_;
    std::vector<State> state_;
    std::unordered_map<std::string, size_t> byPath_;
    SkippedLinks& skipped_;
};

}  // namespace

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
    for (std::string_view name : at) (out.empty() ? out : out += '/') += name;
    return out;
}

std::string describe(const SkippedLink& link) {
    return "the link " + quote(link.name) + " -> " + quote(link.target) + ": " + link.why;
}

ArchiveLinks::ArchiveLinks(const std::string& dest, MakeSymlink makeSymlink)
    : root_(cleanPath(dest)), makeSymlink_(makeSymlink) {}

std::string ArchiveLinks::relative(const std::string& path) const {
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
    std::vector<Refused> refused;
    for (const Pending& link : pending_) {
        const std::string path = relative(link.path);
        const std::optional<std::string> to = linkLeadsTo(link.kind, path, link.target);
        if (!to) {
            skipped.push_back({link.name, link.target, std::string(kOutside)});
        } else if (link.kind == LinkKind::symbolic) {
            // Only a refusal for want of privilege (EPERM, also a POSIX file
            // system without links): with developer mode a Windows player
            // gets real links, and any other failure fails the install.
            if (refused.empty()) {
                Result<> made = makeSymlink_(link.target, link.path);
                if (made) continue;
                if (!made.error().is(std::errc::operation_not_permitted)) return fail(std::move(made).error());
            }
            refused.push_back({link.name, link.target, link.path, path, *to});
        } else if (!files_.contains(*to)) {
            // Only a file the archive wrote: its path holds no link, as every
            // link is made later and none where anything already is.
            skipped.push_back({link.name, link.target, std::string(kNoFile)});
        } else {
            TRY(linkFile(joinPath(root_, *to), link.path));
            files_.insert(path);
        }
    }
    if (!refused.empty()) {
        const size_t n = refused.size();
        logLine("the system refuses symbolic links (on Windows, without developer mode): copying what " +
                std::to_string(n) + (n == 1 ? " link leads to" : " links lead to"));
        TRY(LinkCopier(root_, std::move(refused), skipped).copyAll());
    }
    return skipped;
}

}  // namespace quillhaven
