// A fresh folder for one test, links resolved, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/platform/files.h"

namespace quillhaven {

struct TempDir {
    TempDir() {
        std::string pattern = ::testing::TempDir() + "qh-test-XXXXXX";
        if (::mkdtemp(pattern.data())) path = realPath(pattern).value_or(pattern);
        EXPECT_FALSE(path.empty()) << "no temporary folder";
    }
    ~TempDir() { (void)removeAll(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(std::string_view name) const { return joinPath(path, name); }

    std::string path;
};

}  // namespace quillhaven
