// The component as the driver and the server's loop see it: four calls on
// an object they know only by address, each search's values as a pointer
// and a length. Nothing here names a type of the standard library, so the
// driver and the loop, compiled once with ordtest's own settings, run a
// component compiled with any settings (_GLIBCXX_DEBUG, other flags): the
// adapter (adapter.cpp), the one file compiled with the component, fills
// the table in.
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

// The component of calls as the interpreter calls it: made at once,
// destroyed with this object; a search's values stay until the next call.
class CalledComponent {
 public:
  explicit CalledComponent(const ComponentCalls& calls) : calls_(calls), c_(calls.make()) {}
  CalledComponent(const CalledComponent&) = delete;
  CalledComponent& operator=(const CalledComponent&) = delete;
  ~CalledComponent() { calls_.destroy(c_); }

  void addOrder(uint32_t first, uint32_t second) { calls_.addOrder(c_, first, second); }
  void deleteOrders(uint32_t first, uint32_t second) { calls_.deleteOrders(c_, first, second); }
  FoundValues searchByDate(uint32_t first, uint32_t second) {
    return calls_.searchByDate(c_, first, second);
  }
  FoundValues searchByDateOrdering(uint32_t first, uint32_t second) {
    return calls_.searchByDateOrdering(c_, first, second);
  }

 private:
  const ComponentCalls& calls_;
  void* c_;
};

}  // namespace ordtest
