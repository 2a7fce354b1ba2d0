/*
 * Looks up a slot by line number; the Max_Lines check keeps a larger Thread_Count from indexing
 * past the array.
 */
#include "service/Opros_Threads.h"

std::array<std::unique_ptr<TOpros_device>, Max_Lines + 1> Opros_Threads;

TOpros_device* Opros_Thread(int32_t n) {
  if (n < 1 || n > Max_Lines || n > Thread_Count.load()) return nullptr;
  return Opros_Threads[static_cast<size_t>(n)].get();
}
