#include <sys/mman.h>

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

void ReturnFreeMemory() {
#ifdef __GLIBC__
  // Releases every whole free page, not only the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace kel::platform
