#include "exporter/fragment_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace exporter {
namespace {

TEST(FragmentBudgetTest, WaitsButNeverStalls) {
  FragmentBudget budget(10);
  FragmentBudget::Holder a, b;
  budget.acquire(&a, 8);
  // Spent: the next holder may go beyond it, alone, until it holds nothing.
  budget.acquire(&b, 8);
  budget.acquire(&b, 100);
  EXPECT_EQ(budget.used(), 116);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    FragmentBudget::Holder c;
    budget.acquire(&c, 2);  // waits for b to hold nothing
    granted = true;
    budget.release(&c, 2);
  });
  budget.release(&b, 50);
  budget.release(&b, 58);
  waiter.join();
  EXPECT_TRUE(granted);
  budget.release(&a, 8);
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
}  // namespace exporter
