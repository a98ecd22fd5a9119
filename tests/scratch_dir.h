// A folder of this test process's own for the files its tests write. Two
// suites run at once under `ctest -j` (the native one and the 32-bit one
// built from the same sources, say), so a fixed name in the shared temporary
// folder would have one suite read the other's half-written file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace morvante::test {

// "<temp>/morvante-XXXXXX/", made on first use, removed when the process ends.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string pattern = ::testing::TempDir() + "morvante-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            ADD_FAILURE() << "cannot make a folder like " << pattern;
            return ::testing::TempDir();
        }
        static std::string made;
        made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return pattern + "/";
    }();
    return dir;
}

}  // namespace morvante::test
