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
    virtual void fraction(int64_t done, int64_t total) = 0;
    virtual void status(std::string_view text) = 0;
};

class NoProgress : public Progress {
public:
    void fraction(int64_t, int64_t) override {}
    void status(std::string_view) override {}
};

}  // namespace quillhaven
