// The kept blocks of template values: blocks cross threads and outlive the
// thread that kept them without leaking (the sanitizer build checks leaks).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tmpl/value.h"

namespace kr::tmpl::test {
namespace {

// More blocks than a thread keeps, made on one thread and dropped on another.
TEST(Pool, BlocksDroppedOnAnotherThreadServeIt) {
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < 3000; ++i) blocks.push_back(pool::Get(40));
  }).join();
  std::thread([&] {
    for (void* p : blocks) pool::Put(p, 40);
    std::vector<void*> again;
    for (int i = 0; i < 3000; ++i) again.push_back(pool::Get(48));
    for (void* p : again) pool::Put(p, 48);
  }).join();
}

// A thread-local map made before the thread kept any block is destroyed
// after the thread gave its blocks back: its nodes go to the heap.
TEST(Pool, ValuesDestroyedAfterTheThreadsBlocksAreGone) {
  std::thread([] {
    thread_local Map early;
    early["a"] = Value("x");
    early["b"] = Value(List{Value(1), Value(2)});
    Map dropped{{"c", Value(3)}};
  }).join();
}

}  // namespace
}  // namespace kr::tmpl::test
