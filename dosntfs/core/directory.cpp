#include "directory.h"

#include "attributes.h"
#include "names.h"
#include "pools.h"
#include "results.h"

namespace kd {

namespace {

constexpr uint8_t kNamespaceDosBit = 0x02;

// The key of an index entry is a $FILE_NAME value.
const uint8_t* KeyOf(const uint8_t* entry) { return entry + kIndexEntryHeader; }

bool AcceptEntry(const uint8_t* entry, const char* patternFcb, FindResult* r) {
  const uint8_t* key = KeyOf(entry);
  uint8_t length = key[0x40];
  if (!(key[0x41] & kNamespaceDosBit) || length > kDosNameChars) return false;
  UnicodeToAscii(r->name, key + 0x42, length);
  ToUpperAscii(r->name);
  if (r->name[0] == '.' && r->name[1] == 0) return false;
  if (!NamesMatch(r->name, patternFcb)) return false;
  r->attributes = Le32(key + 0x38);
  r->size = Le64(key + 0x30);
  r->reference = Le64(entry) & kRecordMask;
  r->modificationTime = Le64(key + 0x10);
  return true;
}

// Walks the volume's index context on until an entry matches.
bool Scan(VolumeRecord* v, const char* pattern, FindResult* r) {
  char upper[kMaxPatternChars + 1];
  uint32_t n = 0;
  for (; pattern[n] && n < kMaxPatternChars; ++n) upper[n] = pattern[n];
  upper[n] = 0;
  ToUpperAscii(upper);
  char patternFcb[kFcbNameBytes];
  ToFcbName(patternFcb, upper);
  for (;;) {
    const uint8_t* entry = nullptr;
    IndexStep step = NextIndexEntry(v, &entry);
    if (step == kIndexEnd) return false;
    if (step == kIndexEntry && AcceptEntry(entry, patternFcb, r)) return true;
  }
}

void TakeLabel(const VolumeRecord* v, FindResult* r) {
  FillBytes(r->name, 0, sizeof r->name);
  CopyBytes(r->name, v->label, 11);
  r->attributes = LabelSearch;
  r->size = 0;
  r->modificationTime = 0;
}

void SaveWalk(const VolumeRecord* v, FindResult* r) { r->savedWalk = *v->indexContext; }

// The volume of a drive letter, held for the request: kOk, 5 (no such
// volume) or kVolumeBusy.
int Hold(uint8_t letter, VolumeRecord** v) {
  *v = FindVolumeByLetter(letter);
  return *v ? AcquireVolume(*v) : kAccessDenied;
}

}  // namespace

int FindInDirectory(uint8_t letter, const char* pattern, uint8_t searchAttribute, FindResult* r) {
  VolumeRecord* v = nullptr;
  int held = Hold(letter, &v);
  if (held != kOk) return held;
  int result = kDirectoryUnusable;
  if (LoadMftRecord(v->currentDirectory, v) == kOk && OpenDirectoryIndex(v) == kOk) {
    result = Scan(v, pattern, r) ? kOk : kFileNotFound;
    // The label answers a search for attribute 08h alone, whether or not
    // the pattern matched an entry: DOS asks with that attribute only.
    if (searchAttribute == LabelSearch) {
      TakeLabel(v, r);
      result = kOk;
    }
    SaveWalk(v, r);
  }
  ReleaseVolume(v);
  return result;
}

int FindNextInDirectory(uint8_t letter, const char* pattern, uint8_t searchAttribute, FindResult* r) {
  // A volume has one label, answered by the find-first.
  if (searchAttribute == LabelSearch) return kNoMoreFiles;
  VolumeRecord* v = nullptr;
  int held = Hold(letter, &v);
  if (held != kOk) return held;
  // The walk continues in the directory it was saved in, whatever the
  // volume's current directory has become since.
  *v->indexContext = r->savedWalk;
  int result = kAccessDenied;
  if (LoadMftRecord(r->savedWalk.directoryRecord, v) == kOk && Scan(v, pattern, r)) result = kOk;
  SaveWalk(v, r);
  ReleaseVolume(v);
  return result;
}

// Left to the implementer, decided: a component that names a file is
// refused here (path not found) rather than becoming a current directory
// that every later listing would fail on.
int EnterDirectory(uint8_t letter, const char* component) {
  VolumeRecord* v = FindVolumeByLetter(letter);
  if (!v) return kPathNotFound;
  if (component[0] == '\\' && component[1] == 0) {
    v->currentDirectory = v->rootDirectory;
    return kOk;
  }
  if (component[0] == '.' && component[1] == 0) return kPathNotFound;
  if (component[0] == '.' && component[1] == '.' && component[2] == 0) {
    if (AcquireVolume(v) != kOk) return kVolumeBusy;
    int result = kRecordUnusable;
    if (LoadMftRecord(v->currentDirectory, v) == kOk) {
      const AttributeNode* name = FindAttribute(kFileName, nullptr, 0, v);
      if (name) {
        v->currentDirectory = Le64(ResidentValue(name)) & kRecordMask;
        result = kOk;
      }
    }
    ReleaseVolume(v);
    return result;
  }
  FindResult found;
  int r = FindInDirectory(letter, component, 0, &found);
  if (r == kVolumeBusy) return r;
  if (r == kDirectoryUnusable) return kRecordUnusable;
  if (r != kOk || !(found.attributes & kNtfsDirectoryFlag)) return kPathNotFound;
  v->currentDirectory = found.reference;
  return kOk;
}

}  // namespace kd
