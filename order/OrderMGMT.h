// OrderMGMT is the order-management component that ordtest exercises. Every
// order command of a test case becomes one call on a single instance, in file
// order, with the operands in file order. This implementation has no
// behaviour: adds and deletes change nothing and both searches return an empty
// list. To test another implementation, build ordtest with
// -DORDTEST_COMPONENT_DIR pointing at a directory that holds a header of this
// name declaring the same four public member functions, and its .cpp files.
#pragma once

#include <cstdint>
#include <vector>

class OrderMGMT {
 public:
  // Records an order; here it does nothing. Every operand value is accepted.
  void addOrder(uint32_t first, uint32_t second);

  // Deletes orders; here it does nothing. Every operand value is accepted.
  void deleteOrders(uint32_t first, uint32_t second);

  // Returns the orders found by date; here always an empty list.
  std::vector<uint32_t> searchByDate(uint32_t first, uint32_t second);

  // Returns the orders found by date, ordered; here always an empty list.
  std::vector<uint32_t> searchByDateOrdering(uint32_t first, uint32_t second);
};
