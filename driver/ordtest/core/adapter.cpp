// The adapter: the one file of a component server compiled with the
// component (see component.h). Only this file includes OrderMGMT.h, after
// ordtest's own headers (two small ones, of the standard library only
// <concepts>, <cstdint> and <vector>), so that nothing the component's
// header defines reaches them.
#include <cstdint>
#include <utility>
#include <vector>

#include "ordtest/core/component.h"
#include "ordtest/core/order_component.h"
// The component's header last.
#include "OrderMGMT.h"

#ifndef ORDTEST_COMPONENT_NAME
#define ORDTEST_COMPONENT_NAME "OrderMGMT"
#endif

namespace ordtest {
namespace {

// The component and the values of its latest search.
struct Held {
  OrderMGMT order;
  std::vector<uint32_t> found;
};

Held& held(void* component) { return *static_cast<Held*>(component); }

// A search's values, whatever it returns that converts to a list (a
// returned list is moved, not copied).
FoundValues kept(Held& h, std::vector<uint32_t>&& values) {
  h.found = std::move(values);
  return {h.found.data(), h.found.size()};
}

const ComponentCalls calls = {
    ORDTEST_COMPONENT_NAME,
    []() -> void* {
      requireOrderComponent<OrderMGMT>();
      return new Held;
    },
    [](void* c) { delete static_cast<Held*>(c); },
    [](void* c, uint32_t first, uint32_t second) { held(c).order.addOrder(first, second); },
    [](void* c, uint32_t first, uint32_t second) { held(c).order.deleteOrders(first, second); },
    [](void* c, uint32_t first, uint32_t second) {
      Held& h = held(c);
      return kept(h, std::vector<uint32_t>(h.order.searchByDate(first, second)));
    },
    [](void* c, uint32_t first, uint32_t second) {
      Held& h = held(c);
      return kept(h, std::vector<uint32_t>(h.order.searchByDateOrdering(first, second)));
    },
};

}  // namespace

const ComponentCalls& componentCalls() { return calls; }

}  // namespace ordtest
