// Counting the allocations of a piece of work: the tests' binary replaces every form of the global
// operators new and delete, and counts while asked to.
#pragma once

#include <functional>

namespace kel::test {

// The allocations `work` made, of any form, on any thread.
long AllocationsOf(const std::function<void()>& work);

}  // namespace kel::test
