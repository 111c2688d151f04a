// What a component must have to be an OrderMGMT: the four member functions
// the interpreter and the server call, each a requirement of its own, so
// that a component of another shape is told in one line what is expected.
// It includes nothing but <concepts>, <cstdint> and <vector>: the adapter
// (core/adapter.cpp) includes it beside the component's own header.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

namespace ordtest {

// What the interpreter calls on a component, one requirement each, so that a
// component of another shape is told in one line what is expected.
template <class C>
concept HasAddOrder = requires(C& c, uint32_t v) {
  c.addOrder(v, v);
};
template <class C>
concept HasDeleteOrders = requires(C& c, uint32_t v) {
  c.deleteOrders(v, v);
};
template <class C>
concept HasSearchByDate = requires(C& c, uint32_t v) {
  { c.searchByDate(v, v) } -> std::convertible_to<std::vector<uint32_t>>;
};
template <class C>
concept HasSearchByDateOrdering = requires(C& c, uint32_t v) {
  { c.searchByDateOrdering(v, v) } -> std::convertible_to<std::vector<uint32_t>>;
};

// Stops the build, in one line each, when Component lacks what is called on
// it (the driver and the component server both ask).
template <class Component>
constexpr void requireOrderComponent() {
  static_assert(HasAddOrder<Component>, "OrderMGMT needs void addOrder(uint32_t, uint32_t)");
  static_assert(HasDeleteOrders<Component>,
                "OrderMGMT needs void deleteOrders(uint32_t, uint32_t)");
  static_assert(HasSearchByDate<Component>,
                "OrderMGMT needs std::vector<uint32_t> searchByDate(uint32_t, uint32_t)");
  static_assert(HasSearchByDateOrdering<Component>,
                "OrderMGMT needs std::vector<uint32_t> searchByDateOrdering(uint32_t, uint32_t)");
}

}  // namespace ordtest
