// The folder tree the unpacking targets write into: a destination six
// folders below a scratch root ("unpack-scratch" in the working folder), and
// the archive file beside them. As root
// the process first makes that scratch root its "/" (in a mount namespace of
// its own), so an entry that escapes the destination can't reach a single
// file of the machine; it lands in the scratch tree, where the check sees it.
#pragma once

#include <string>

namespace quillhaven {

class Scratch {
public:
    // Made once per process, on first use; exits when root can't be confined.
    static Scratch& get();

    const std::string& dest() const { return dest_; }
    std::string archive(const std::string& ending) const { return root_ + "/archive" + ending; }
    // Leaves the destination empty, with every archive file removed.
    void reset();
    // Aborts, naming the path, when anything but the folder chain and the
    // archive lies outside the destination, or when a symbolic link leads
    // outside it.
    void checkContained() const;

private:
    Scratch();
    std::string root_;  // "" once confined: "/" is the scratch root
    std::string dest_;
    bool confined_ = false;
};

}  // namespace quillhaven
