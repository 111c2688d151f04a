// The texts the programs print about the two input files, shared by all of
// them.
#pragma once

#include <string_view>

namespace ordtest {

inline constexpr std::string_view kMissingFileLine = "TestCase file or answer doesn't exist!";
inline constexpr std::string_view kReadErrorLine = "TestCase file or answer could not be read!";

}  // namespace ordtest
