/*
 * Finds the cluster behind a VCN by walking an extent's run list and adding up run lengths until
 * one covers the VCN. Offsets accumulate on the way, since each is relative to the last run that
 * had clusters. Damaged input ends the walk as unmapped.
 */
#include "runlist.h"

namespace kd {

namespace {

uint64_t ReadUnsigned(const uint8_t* p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

int64_t ReadSigned(const uint8_t* p, unsigned bytes) {
  uint64_t v = ReadUnsigned(p, bytes);
  // Extends the sign: one byte F0 becomes -16. Eight bytes fill the value already, and shifting by
  // 64 would be undefined.
  if (bytes && bytes < 8 && (p[bytes - 1] & 0x80)) v |= ~0ull << (8 * bytes);
  return int64_t(v);
}

}  // namespace

VcnMapping MapVcn(const AttributeNode* extent, uint64_t vcn) {
  const VcnMapping unmapped{kNone, 0, false};
  if (!IsNonResident(extent) || vcn < LowestVcn(extent) || vcn > HighestVcn(extent)) return unmapped;
  const uint8_t* p = RunList(extent);
  const uint8_t* end = AttributeEnd(extent);
  uint64_t start = LowestVcn(extent);
  uint64_t cluster = 0;
  bool first = true;
  while (p < end && *p) {
    unsigned lengthBytes = *p & 0x0F;
    unsigned offsetBytes = *p >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
        uint32_t(end - p) < 1 + lengthBytes + offsetBytes)
      return unmapped;
    uint64_t length = ReadUnsigned(p + 1, lengthBytes);
    // The first run's offset counts from cluster 0 and is read unsigned.
    uint64_t delta = first ? ReadUnsigned(p + 1 + lengthBytes, offsetBytes)
                           : uint64_t(ReadSigned(p + 1 + lengthBytes, offsetBytes));
    p += 1 + lengthBytes + offsetBytes;
    // The second test keeps start + length from wrapping.
    if (length == 0 || length > ~start) return unmapped;
    // A run at cluster 0 is data ($Boot starts there); only a missing
    // offset field makes a hole.
    bool sparse = offsetBytes == 0;
    if (!sparse) {
      cluster += delta;
      if (int64_t(cluster) < 0) return unmapped;
      first = false;
    }
    // From VCN 0, the bytes 21 08 00 10 11 04 20 hold 8 clusters at 1000h, then 4 at 1020h; VCN 9
    // gives cluster 1021h with 3 left.
    if (vcn < start + length)
      return VcnMapping{sparse ? kNone : cluster + (vcn - start), start + length - vcn, sparse};
    start += length;
  }
  return unmapped;
}

}  // namespace kd
