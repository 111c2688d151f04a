// The command streams ordtest-hunt sends, made to break a component: each
// seed draws its own mix of operations (some seeds leave one out), its own
// space of dates and ids and its own range widths, and then operands from
// the values already seen (stored dates and ids, ranges that end on them),
// from the extremes (0, 1, 2^31-1, 2^31, 2^32-1) and fresh ones. Along the
// way a stream makes the relations that components get wrong: equal dates,
// equal ids, an order added again after its delete, reversed ranges, the
// store emptied and refilled, a search repeated after a change, and from
// one to thousands of orders on one date. Some seeds draw runs of one
// keyword (tens to thousands of adds, deletes or searches in a row), some a
// mix dominated by one keyword, some thousands of distinct dates within
// their first few thousand commands; some draw each end of a range on its
// own from the extremes and a stored date's neighbours (so that a search
// of 0 4294967295 comes up as a delete of it does), and some long ones
// grow a store of 10^5 to 10^6 orders before one delete takes most of it.
//
// A stream depends only on its seed and its most commands; its length grows
// with the seed, from tens of commands to the most.
#pragma once

#include <cstdint>

#include "ordtest/core/case_command.h"

namespace ordtest {

// The length of seed's stream.
uint64_t huntLength(uint64_t seed, uint64_t most_commands);

// The stream of seed (no checks in it).
CaseCommands huntStream(uint64_t seed, uint64_t most_commands);

}  // namespace ordtest
