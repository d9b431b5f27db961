// Where a long task reports how far it has come: the UI's window or terminal
// sinks, or nowhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillhaven {

class Progress {
public:
    virtual ~Progress() = default;
    // done and total in bytes; a total below 1 means the size is unknown.
    virtual void Fraction(int64_t done, int64_t total) = 0;
    virtual void Status(std::string_view text) = 0;
};

class noProgress : public Progress {
public:
    void Fraction(int64_t, int64_t) override {}
    void Status(std::string_view) override {}
};

}  // namespace quillhaven
