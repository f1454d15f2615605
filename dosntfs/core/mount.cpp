#include "mount.h"

#include "attributes.h"
#include "heap.h"
#include "index.h"
#include "mft.h"
#include "names.h"
#include "results.h"

namespace kd {

namespace {

constexpr uint32_t kLabelChars = 11;

bool CreateContexts(VolumeRecord* v) {
  if (!v->mftContext) v->mftContext = static_cast<MftContext*>(HeapAllocZero(sizeof(MftContext)));
  if (!v->indexContext) v->indexContext = static_cast<IndexContext*>(HeapAllocZero(sizeof(IndexContext)));
  if (!v->mftContext || !v->indexContext) return false;
  *v->mftContext = MftContext{kNone, kNone, 0};
  return true;
}

// The label from $Volume's $VOLUME_NAME, blank-filled and NUL-terminated
// after the name.
void ReadLabel(VolumeRecord* v) {
  FillBytes(v->label, ' ', kLabelChars);
  v->label[kLabelChars] = 0;
  if (LoadMftRecord(kVolumeRecord, v) != kOk) return;
  const AttributeNode* name = FindAttribute(kVolumeName, nullptr, 0, v);
  if (!name || IsNonResident(name)) return;
  uint32_t chars = ResidentLength(name) / 2;
  UnicodeToAscii(v->label, ResidentValue(name), chars < kLabelChars ? chars : kLabelChars);
}

int Mount(uint8_t letter, VolumeRecord* v) {
  if (!CreateContexts(v)) return kAccessDenied;
  v->driveLetter = letter;
  if (LoadMftRecord(kMftRecord, v) != kOk) return kAccessDenied;
  const AttributeNode* name = FindAttribute(kFileName, nullptr, 0, v);
  if (!name) return kAccessDenied;
  uint64_t root = Le64(ResidentValue(name)) & kRecordMask;
  if (LoadMftRecord(root, v) != kOk) return kAccessDenied;
  v->rootDirectory = root;
  v->currentDirectory = root;
  v->busy = 0;
  ReadLabel(v);
  return kOk;
}

}  // namespace

int MountVolume(uint8_t letter, uint8_t volumeIndex) {
  // Left to the implementer, decided: mounts run at safe points; should the
  // shared buffers be held anyway (a USB attach during a request), the
  // mount is refused rather than overwrite them.
  if (MftBuffer && MftBuffer->inUse) return kAccessDenied;
  VolumeRecord* v = FindVolumeByIndex(volumeIndex);
  if (!v || !EnsurePools()) return kAccessDenied;
  int result = Mount(letter, v);
  if (result != kOk) v->driveLetter = 0;
  return result;
}

}  // namespace kd
