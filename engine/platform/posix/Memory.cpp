#include <sys/mman.h>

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

}  // namespace kel::platform
