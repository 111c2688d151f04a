// The component as the server's loop sees it: four calls on an object it
// knows only by address, each search's values as a pointer and a length.
// Nothing here names a type of the standard library, so the loop, compiled
// once with ordtest's own settings, serves a component compiled with any
// settings (_GLIBCXX_DEBUG, other flags): the adapter (adapter.cpp), the
// one file compiled with the component, fills the table in.
//
// The adapter is also the only file that includes the component's header:
// what that header defines (macros, overloads, a header named like a
// system one) reaches the adapter's few lines and nothing of the loop's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ordtest {

// A search's values: they stay as they are until the next call on the
// component.
struct FoundValues {
  const uint32_t* values = nullptr;
  size_t size = 0;
};

// The component's calls. Each lets through what the component throws.
struct ComponentCalls {
  const char* name;  // what the server's hello names
  void* (*make)();   // a new component
  void (*destroy)(void* component);
  void (*addOrder)(void* component, uint32_t first, uint32_t second);
  void (*deleteOrders)(void* component, uint32_t first, uint32_t second);
  FoundValues (*searchByDate)(void* component, uint32_t first, uint32_t second);
  FoundValues (*searchByDateOrdering)(void* component, uint32_t first, uint32_t second);
};

// The adapter's table: defined by the adapter compiled with the component.
const ComponentCalls& componentCalls();

}  // namespace ordtest
