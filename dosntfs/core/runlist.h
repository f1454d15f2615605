// Mapping virtual cluster numbers through an attribute's run list.
#ifndef KARVODOS_CORE_RUNLIST_H
#define KARVODOS_CORE_RUNLIST_H

#include "mft.h"

namespace kd {

struct VcnMapping {
  uint64_t cluster;    // kNone for a sparse run or an unmapped VCN
  uint64_t remainder;  // clusters left in the run from the VCN on; 0 = not mapped
  bool sparse;
};

// Unmapped (remainder 0) when the VCN lies outside this extent or the run
// list is damaged: truncated, zero-length runs, or clusters below zero.
VcnMapping MapVcn(const AttributeNode* extent, uint64_t vcn);

}  // namespace kd

#endif
