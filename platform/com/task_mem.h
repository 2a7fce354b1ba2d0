#pragma once
// The task allocator: blocks handed between server and client, freed by whoever receives them.
// It counts live blocks and can be told to fail, so tests see leaks and the failure paths.

#include <cstddef>
#include <cstdint>

namespace com {

void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* p);

// Blocks allocated and not yet freed (strings of variants included).
int64_t TaskMemLiveBlocks();
// The n-th allocation from now (1 = the next one) returns null; 0 switches it off.
void TaskMemFailAfter(int64_t n);

}  // namespace com
