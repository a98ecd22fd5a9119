// The runaway bound (runaway.h) in a GoogleTest program: its message names
// the test under way.
#pragma once

#include "runaway.h"

#include <gtest/gtest.h>

#include <string>

namespace morvante::test {

inline const bool runaway_names_the_test = (name_the_test = [] {
    static std::string name;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = info ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
    return name.c_str();
}, true);

}  // namespace morvante::test
