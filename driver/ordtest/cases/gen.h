// ordtest-gen as a function: writes a random test case, the same for the same
// options and seed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"

namespace ordtest {

// What a generated case is made of (ordtest-gen's options).
struct GenOptions {
  uint64_t seed = 1;
  uint64_t commands = 1000;
  // The weights of AddOrder, DeleteOrders, SearchByDate, SearchByDateOrdering
  // and CheckCorrectness.
  std::array<uint64_t, 5> mix = {35, 10, 15, 10, 30};
  uint64_t keys = 0;     // dates and ids from 1 to keys; 0: commands, at least 1000
  uint64_t range = 100;  // the most a search's or delete's range spans
  bool wide = false;     // operands over the whole 32-bit range, some negative
  uint64_t junk = 1;     // lines of junk per thousand commands
  bool odd_spacing = false;
  std::string answers;  // ordtest-gen's --answers FILE
  bool force = false;
};

// Parses a --mix value ("add=40,check=20,..."; names left out weigh 0) into
// mix; returns why it is wrong, or "".
std::string parseMix(std::string_view text, std::array<uint64_t, 5>& mix);

// Writes the case of options to out (and, when answers is not null, an
// answer file of random entries, one a check).
void generateCase(const GenOptions& options, Output& out, Output* answers);

// ordtest-gen's exit statuses.
enum GenStatus : int {
  kGenOk = kStatusOk,
  kGenTrouble = kStatusTrouble,  // a usage error, or a file or the output that failed
};

// Runs ordtest-gen with the given command line (argv[0] is the program
// name), writing the test case to out, and returns its exit status.
int runGen(int argc, const char* const* argv, Output& out);

}  // namespace ordtest
