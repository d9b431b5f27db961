#include "fuzz/scratch.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChain = "/a/b/c/d/e";

[[noreturn]] void die(const char* what) {
    perror(what);
    exit(1);
}

// A private mount namespace keeps the /proc mount (which the sanitizers read
// at exit) from outliving the process or showing up anywhere else.
void confineTo(const std::string& root) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount --make-rprivate /");
    std::string proc = root + "/proc";
    if (mkdir(proc.c_str(), 0755) != 0) die("mkdir proc");
    if (mount("proc", proc.c_str(), "proc", 0, nullptr) != 0) die("mount proc");
    // The working folder stays outside: crash inputs are saved there.
    if (chroot(root.c_str()) != 0) die("chroot");
}

// Whether the link at path, followed as far as it leads, stays in dest. A
// loop goes nowhere; what is missing is taken as written.
bool leadsInside(const fs::path& path, const std::string& dest) {
    std::error_code ec;
    if (fs::read_symlink(path, ec).is_absolute()) return false;
    const std::string to = fs::weakly_canonical(path, ec).string();
    return ec || to == dest || to.starts_with(dest + "/");
}

}  // namespace

Scratch& Scratch::get() {
    static Scratch scratch;
    return scratch;
}

Scratch::Scratch() {
    // One fixed name, so that runs leave no trail of old trees behind.
    root_ = fs::absolute("unpack-scratch").string();
    if (!removeAll(root_) || !makeDirs(root_)) die("scratch folder");
    if (geteuid() == 0) {
        confineTo(root_);
        root_.clear();
        confined_ = true;
    }
    dest_ = root_ + kChain + "/dest";
}

void Scratch::reset() {
    (void)removeAll(dest_);
    (void)removeAll(archive(".tar.gz"));
    (void)removeAll(archive(".zip"));
    if (!makeDirs(dest_)) die("mkdir dest");
}

void Scratch::checkContained() const {
    const fs::path top = root_.empty() ? "/" : root_;
    const std::string inDest = dest_ + "/";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string path = it->path().string();
        if (confined_ && path == "/proc") {
            it.disable_recursion_pending();
            continue;
        }
        const bool allowed = path.starts_with(inDest) || path == dest_ || path.starts_with(root_ + "/archive") ||
                             (root_ + kChain).starts_with(path);
        if (!allowed || (it->is_symlink() && !leadsInside(it->path(), dest_))) {
            fprintf(stderr, "fuzz: the archive wrote %s, outside %s or as a link leading out\n", path.c_str(),
                    dest_.c_str());
            abort();
        }
    }
}

}  // namespace quillhaven
