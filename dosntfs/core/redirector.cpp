#include "redirector.h"

#include "dos_layout.h"
#include "dos_time.h"
#include "drive_letters.h"
#include "file_data.h"
#include "mft.h"
#include "names.h"
#include "open_files.h"
#include "pools.h"
#include "results.h"
#include "usb_events.h"

namespace kd {

DosServices gDosServices;
char CurrentPath[129];
FindResult gFindResult;

namespace {

constexpr uint32_t kMaxFindPath = 67;
constexpr uint32_t kPathBytes = sda::kFirstNameBytes + 1;
constexpr uint32_t kSizeUnknown = 0xFFFFFFFFu;

uint8_t gReadPiece[kReadPieceBytes];

// Hidden, system and directory: get attributes answers for any entry, as
// DOS's own call does; DOS does not always set the search attribute for it.
constexpr uint8_t kAnyEntry = 0x16;

uint8_t UpperLetter(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }
uint32_t Clamp32(uint64_t v) { return v > kSizeUnknown ? kSizeUnknown : uint32_t(v); }

// The request path from the SDA, split at its last "\".
struct RequestPath {
  char full[kPathBytes];
  char directory[kPathBytes];
  const char* last;
  uint8_t letter;
};

void SplitPath(const uint8_t* sdaBytes, bool upper, RequestPath* p) {
  CopyBytes(p->full, sdaBytes + sda::kFirstName, sda::kFirstNameBytes);
  p->full[sda::kFirstNameBytes] = 0;
  if (upper) ToUpperAscii(p->full);
  uint32_t cut = 0;
  for (uint32_t i = 0; p->full[i]; ++i)
    if (p->full[i] == '\\') cut = i;
  CopyBytes(p->directory, p->full, cut);
  p->directory[cut] = 0;
  p->last = p->full[cut] == '\\' ? p->full + cut + 1 : p->full + cut;
  p->letter = UpperLetter(uint8_t(p->full[0]));
}

bool SameText(const char* a, const char* b) {
  uint32_t n = TextLength(a);
  return n == TextLength(b) && SameBytes(a, b, n);
}

// Walks from the root to the path's directory, one component at a time.
int ChangeDirectory(const char* path) {
  uint8_t letter = UpperLetter(uint8_t(path[0]));
  CurrentPath[0] = 0;
  int root = EnterDirectory(letter, "\\");
  if (root != kOk) return root == kVolumeBusy ? root : kAccessDenied;
  const char* p = path;
  while (*p && *p != '\\') ++p;
  while (*p == '\\') {
    char component[kPathBytes];
    char stripped[kPathBytes];
    uint32_t n = 0;
    for (++p; *p && *p != '\\'; ++p) component[n++] = *p;
    component[n] = 0;
    StripBlanks(stripped, component);
    if (!stripped[0]) continue;
    int r = EnterDirectory(letter, stripped);
    if (r != kOk) return r == kPathNotFound || r == kVolumeBusy ? r : kAccessDenied;
  }
  uint32_t length = TextLength(path);
  CopyBytes(CurrentPath, path, length + 1);
  return kOk;
}

int EnsureDirectory(const RequestPath& p) {
  if (SameText(p.directory, CurrentPath) && CurrentPath[0]) return kOk;
  return ChangeDirectory(p.directory);
}

// Engine failures a request cannot hide behind "not found". Left to the
// implementer, decided: an exhausted or damaged heap answers DOS error 8
// (insufficient memory).
int DosAnswer(int engineResult, int otherwise) {
  if (engineResult == kOutOfMemory) return kDosInsufficientMemory;
  if (engineResult == kVolumeBusy) return kVolumeBusy;
  return otherwise;
}

void FillFound(uint8_t* block, const FindResult& r) {
  ToFcbName(reinterpret_cast<char*>(block + find::kFoundName), r.name);
  block[find::kFoundAttribute] = r.attributes == LabelSearch ? uint8_t(LabelSearch | 0x01)
                                                               : ToDosAttributes(r.attributes);
  DosDateTime t = ToDosDateTime(r.modificationTime);
  Put16(block + find::kFoundTime, t.time);
  Put16(block + find::kFoundDate, t.date);
  Put32(block + find::kFoundSize, Clamp32(r.size));
}

// Tells the companion, if there is one, the names of the loaded record.
void NotifyCompanion(VolumeRecord* v, uint16_t flag) {
  CompanionNames names;
  if (gDosServices.notifyCompanion && CollectCompanionNames(v, &names)) gDosServices.notifyCompanion(&names, flag);
}

int HandleChangeDirectory(RedirectorRequest* rq) {
  RequestPath p;
  SplitPath(rq->sda, false, &p);
  if (!IsOwnDrive(p.letter)) return kPassOn;
  return ChangeDirectory(p.full);
}

int HandleFindFirst(RedirectorRequest* rq) {
  RequestPath p;
  SplitPath(rq->sda, true, &p);
  CopyBytes(rq->sda + sda::kFirstName, p.full, sda::kFirstNameBytes);
  if (!IsOwnDrive(p.letter)) return kPassOn;
  int r = EnsureDirectory(p);
  if (r != kOk) return r;
  if (TextLength(CurrentPath) > kMaxFindPath) return kNoMoreFiles;
  ToFcbName(reinterpret_cast<char*>(rq->dta + find::kTemplate), p.last);
  rq->dta[find::kDrive] = uint8_t(p.letter | find::kRemoteDrive);
  r = FindInDirectory(p.letter, p.last, rq->sda[sda::kSearchAttribute], &gFindResult);
  if (r != kOk) return DosAnswer(r, kNoMoreFiles);
  FillFound(rq->dta, gFindResult);
  return kOk;
}

int HandleFindNext(RedirectorRequest* rq) {
  uint8_t letter = rq->dta[find::kDrive] & uint8_t(~find::kRemoteDrive);
  if (!IsOwnDrive(letter)) return kPassOn;
  char pattern[kDosNameChars + 1];
  FcbToName(pattern, reinterpret_cast<const char*>(rq->dta + find::kTemplate));
  rq->dta[find::kDrive] = uint8_t(letter | find::kRemoteDrive);
  int r = FindNextInDirectory(letter, pattern, rq->dta[find::kSearchAttribute], &gFindResult);
  if (r != kOk) return DosAnswer(r, kNoMoreFiles);
  FillFound(rq->dta, gFindResult);
  return kOk;
}

// Left to the implementer, decided: besides AX and BX:DI the answer carries
// the file's DOS time in CX and date in DX, as DOS's own call does. A
// missing file answers "file not found".
int HandleGetAttributes(RedirectorRequest* rq) {
  RequestPath p;
  SplitPath(rq->sda, true, &p);
  if (!IsOwnDrive(p.letter)) return kPassOn;
  int r = EnsureDirectory(p);
  if (r != kOk) return r;
  FindResult found;
  r = FindInDirectory(p.letter, p.last, uint8_t(rq->sda[sda::kSearchAttribute] | kAnyEntry), &found);
  if (r != kOk) return DosAnswer(r, kFileNotFound);
  uint32_t size = Clamp32(found.size);
  DosDateTime t = ToDosDateTime(found.modificationTime);
  rq->regs.ax = ToDosAttributes(found.attributes);
  rq->regs.bx = uint16_t(size >> 16);
  rq->regs.di = uint16_t(size);
  rq->regs.cx = t.time;
  rq->regs.dx = t.date;
  if (found.attributes & kNtfsDirectoryFlag) {
    VolumeRecord* v = FindVolumeByLetter(p.letter);
    if (AcquireVolume(v) != kOk) return kVolumeBusy;
    if (LoadMftRecord(found.reference, v) == kOk) NotifyCompanion(v, 1);
    ReleaseVolume(v);
  }
  return kOk;
}

// Finds the file, makes sure it is not a directory, and enters it in the
// open-file list: kOk, or the DOS answer.
int OpenFile(const RequestPath& p, FindResult* found, OpenFileEntry** entry) {
  int r = FindInDirectory(p.letter, p.last, 0, found);
  if (r != kOk) return DosAnswer(r, kFileNotFound);
  VolumeRecord* v = FindVolumeByLetter(p.letter);
  if (AcquireVolume(v) != kOk) return kVolumeBusy;
  r = LoadMftRecord(found->reference, v);
  bool directory = r == kOk && (Le16(LoadedRecord() + 0x16) & kRecordIsDirectory);
  if (r == kOk) NotifyCompanion(v, 0);
  ReleaseVolume(v);
  if (r != kOk || directory) return kFileNotFound;
  r = AddOpenFile(*found, p.letter, entry);
  return r == kOk ? kOk : DosAnswer(r, kTooManyOpenFiles);
}

int HandleOpen(RedirectorRequest* rq) {
  RequestPath p;
  SplitPath(rq->sda, true, &p);
  if (!IsOwnDrive(p.letter)) return kPassOn;
  if (EnsureDirectory(p) != kOk) return kFileNotFound;
  FindResult found;
  OpenFileEntry* e = nullptr;
  int r = OpenFile(p, &found, &e);
  if (r != kOk) return r;
  uint8_t* s = rq->sft;
  Put16(s + sft::kOpenMode, sft::kOpenedMode);
  s[sft::kAttribute] = ToDosAttributes(found.attributes);
  Put16(s + sft::kDeviceInfo, sft::kRemote);
  Put16(s + sft::kDriveLetter, p.letter);
  Put32(s + sft::kSize, Clamp32(found.size));
  Put32(s + sft::kPosition, 0);
  s[sft::kHandle] = uint8_t(e->handle);
  ToFcbName(reinterpret_cast<char*>(s + sft::kName), p.last);
  if (rq->function == kExtendedOpen) rq->regs.cx = 1;
  return kOk;
}

// The driver's entry of an SFT, when the SFT is one the driver opened.
OpenFileEntry* EntryOfSft(const uint8_t* s) {
  uint8_t letter = uint8_t(Le16(s + sft::kDriveLetter));
  if (!IsOwnDrive(letter)) return nullptr;
  OpenFileEntry* e = FindOpenFile(s[sft::kHandle]);
  return e && e->driveLetter == letter ? e : nullptr;
}

int HandleClose(RedirectorRequest* rq) {
  OpenFileEntry* e = EntryOfSft(rq->sft);
  if (!e) return kPassOn;
  if (!FindVolumeByLetter(e->driveLetter)) return kVolumeGone;
  uint16_t before = gDosServices.decrementSftReference(rq->sft);
  // A handle duplicated in DOS still refers to this SFT.
  if (before > 1) return kOk;
  // DOS's decrement leaves FFFFh ("in use") on the last reference; the
  // closing redirector frees the SFT.
  Put16(rq->sft + sft::kReferenceCount, 0);
  return CloseFile(e) == kOk ? kOk : kDosInsufficientMemory;
}

// DOS moves the SFT's position itself; the entry follows it, never past
// the end.
void SeekFile(OpenFileEntry* e, uint64_t sftPosition) {
  e->position = sftPosition < e->size ? sftPosition : e->size;
}

int HandleRead(RedirectorRequest* rq) {
  OpenFileEntry* e = EntryOfSft(rq->sft);
  if (!e) return kPassOn;
  VolumeRecord* v = FindVolumeByLetter(e->driveLetter);
  if (!v) return kVolumeGone;
  uint64_t sftPosition = Le32(rq->sft + sft::kPosition);
  SeekFile(e, sftPosition);
  if (AcquireVolume(v) != kOk) return kVolumeBusy;
  uint64_t start = e->position;
  uint32_t delivered = 0;
  int r = kOk;
  while (delivered < rq->regs.cx) {
    uint32_t want = rq->regs.cx - delivered;
    if (want > kReadPieceBytes) want = kReadPieceBytes;
    uint32_t got = 0;
    r = ReadFileData(e->reference, &e->position, want, e->size, gReadPiece, v, &got);
    if (r != kOk || got == 0) break;
    gDosServices.storeRead(rq, delivered, gReadPiece, got);
    delivered += got;
  }
  ReleaseVolume(v);
  if (r != kOk) {
    e->position = start;
    return r == kReadFailed ? kDosReadFault : DosAnswer(r, kDosGeneralFailure);
  }
  rq->regs.cx = uint16_t(delivered);
  Put32(rq->sft + sft::kPosition, uint32_t(sftPosition + delivered));
  return kOk;
}

int HandleSeekFromEnd(RedirectorRequest* rq) {
  if (!EntryOfSft(rq->sft)) return kPassOn;
  uint32_t offset = (uint32_t(rq->regs.cx) << 16) | rq->regs.dx;
  uint32_t position = Le32(rq->sft + sft::kSize) - offset;
  Put32(rq->sft + sft::kPosition, position);
  rq->regs.dx = uint16_t(position >> 16);
  rq->regs.ax = uint16_t(position);
  return kOk;
}

// A fixed answer: DOS only needs a plausible geometry of a full disk.
int HandleDiskSpace(RedirectorRequest* rq) {
  if (!IsOwnDrive(UpperLetter(rq->cds[cds::kPath]))) return kPassOn;
  rq->regs.ax = 0xF820;
  rq->regs.bx = 0xFFFF;
  rq->regs.cx = 0x0400;
  rq->regs.dx = 0;
  return kOk;
}

}  // namespace

int HandleRedirector(RedirectorRequest* rq) {
  // A safe point: DOS is in a redirector call and no request holds a volume.
  if (!MftBuffer || !MftBuffer->inUse) ProcessUsbEvents();
  switch (rq->function) {
    case kInstallationCheck:
      rq->regs.ax = 0x00FF;
      return kOk;
    case kChangeDirectory: return HandleChangeDirectory(rq);
    case kCloseFile: return HandleClose(rq);
    case kReadFile: return HandleRead(rq);
    case kDiskSpace: return HandleDiskSpace(rq);
    case kGetAttributes: return HandleGetAttributes(rq);
    case kOpenFile:
    case kExtendedOpen: return HandleOpen(rq);
    case kFindFirst: return HandleFindFirst(rq);
    case kFindNext: return HandleFindNext(rq);
    case kSeekFromEnd: return HandleSeekFromEnd(rq);
    default: return kPassOn;
  }
}

}  // namespace kd
