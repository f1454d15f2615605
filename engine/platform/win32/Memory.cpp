#include <malloc.h>

#include "platform/Platform.h"

namespace kel::platform {

// Large pages on Windows need a privilege that users do not hold: ordinary pages it is.
void PreferLargePages(void*, size_t) {}

// Left to the first touch on Windows.
void PopulateMemory(void*, size_t) {}

void ReturnFreeMemory() { _heapmin(); }

}  // namespace kel::platform
