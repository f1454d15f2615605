#include <sys/mman.h>

#include <algorithm>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/Platform.h"

namespace kel::platform {

void PreferLargePages(void* memory, size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Refused where transparent large pages are off; the memory then stays in small pages.
  madvise(memory, bytes, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

void PopulateMemory(void* memory, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // The system clears each new page; shared among a few threads that costs a fraction of the
  // time. A system without the request refuses it, and the pages come on the first touch.
  constexpr size_t kThreads = 4;
  size_t pages = (bytes + kLargePageBytes - 1) / kLargePageBytes;
  size_t share = (pages + kThreads - 1) / kThreads * kLargePageBytes;
  auto* start = static_cast<char*>(memory);
  auto populate = [=](size_t from) { madvise(start + from, std::min(share, bytes - from), MADV_POPULATE_WRITE); };
  std::vector<std::thread> threads;
  for (size_t from = share; from < bytes; from += share) threads.emplace_back(populate, from);
  populate(0);
  for (std::thread& t : threads) t.join();
#else
  (void)memory;
  (void)bytes;
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  // Releases every whole free page, not only the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace kel::platform
