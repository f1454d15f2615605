#include "check/Verify.h"

#include <unordered_map>

#include "check/BlockSource.h"
#include "check/Hash.h"
#include "check/SourceHash.h"
#include "completion/Completion.h"
#include "drive/SCSILib.h"
#include "formats/RockRidge.h"
#include "mmc/MMC.h"
#include "mmc/SenseRules.h"
#include "stream/CDBurner.h"

namespace kel {
namespace {

// The digest text of an empty file and of one whose data cannot be read.
const char* const kNoDigest = "-";

uint32_t BlocksOf(int64_t bytes) { return uint32_t((uint64_t(bytes) + kBlockSize - 1) / kBlockSize); }

// The name under which the tree `kind` records the entry: the identifier the layout gave it when
// the compilation was laid out for that tree, its long name otherwise (as Rock Ridge records it).
std::u16string RecordedName(const TCDFiles& cd, const TFileEntry& e, TTreeKind kind) {
  std::u16string_view longName = e.LongName ? std::u16string_view(e.LongName) : std::u16string_view();
  switch (kind) {
    case TTreeKind::Joliet:
      if (cd.JolietFS && !e.JolietIdentifier.empty()) return std::u16string(e.JolietIdentifier);
      break;
    case TTreeKind::Enhanced:
    case TTreeKind::Primary:
      if (cd.ISO9660v1999FS == (kind == TTreeKind::Enhanced) && !e.IsoIdentifier.empty())
        return DecodeIdentifier(reinterpret_cast<const uint8_t*>(e.IsoIdentifier.data()), e.IsoIdentifier.size(),
                                TNameCoding::EightBit);
      break;
    case TTreeKind::RockRidge:
      break;
  }
  return std::u16string(longName);
}

// Pairs the entries of the compilation with those of the disc's tree by path, folder by folder;
// what the tree holds beyond them is listed (a folder without what it holds).
class TTreeMatch {
 public:
  TTreeMatch(const TCDFiles& cd, TTreeKind kind, std::vector<const TDiscEntry*>& found,
             std::vector<std::u16string>& extras)
      : cd_(cd), kind_(kind), found_(found), extras_(extras) {}

  void Folder(pDirEntry dir, const TDiscEntry& folder, const std::u16string& path) {
    std::unordered_map<std::u16string_view, size_t> byName;
    for (size_t i = folder.entries.size(); i-- > 0;) byName[folder.entries[i].name] = i;  // the first of a name
    std::vector<bool> taken(folder.entries.size());
    for (pFileEntry e = dir->Files; e; e = e->NextFile) {
      auto it = byName.find(RecordedName(cd_, *e, kind_));
      if (it == byName.end() || taken[it->second] || size_t(e->Slot) >= found_.size()) continue;
      taken[it->second] = true;
      const TDiscEntry& d = folder.entries[it->second];
      found_[size_t(e->Slot)] = &d;
      if (e->DirRecord && d.folder) Folder(e->DirRecord, d, path + d.name + u"/");
    }
    for (size_t i = 0; i < taken.size(); ++i)
      if (!taken[i]) extras_.push_back(path + folder.entries[i].name + (folder.entries[i].folder ? u"/" : u""));
  }

 private:
  const TCDFiles& cd_;
  TTreeKind kind_;
  std::vector<const TDiscEntry*>& found_;
  std::vector<std::u16string>& extras_;
};

uint32_t TypeOf(const TPosixInfo* p) { return p ? p->mode & rockridge::kTypeMask : 0; }

// An entry whose data is not read from its source: that the disc holds it where the compilation
// put it. A file of an earlier session must lie where it was; a reference of a duplicate group
// where the file that holds the group's data lies.
TVerifyResult Check(const TFileEntry& e, const TDiscEntry* d, const std::vector<const TDiscEntry*>& found) {
  if (!d) return TVerifyResult::Missing;
  if (e.DirRecord || d->folder) return e.DirRecord && d->folder ? TVerifyResult::Same : TVerifyResult::OtherKind;
  bool special = TypeOf(e.Posix.get()) != 0 && TypeOf(e.Posix.get()) != rockridge::kTypeRegular;
  if (special || IsSpecial(*d)) {
    if (TypeOf(e.Posix.get()) != TypeOf(d->posix.get())) return TVerifyResult::OtherKind;
    return e.Posix->linkTarget == d->posix->linkTarget ? TVerifyResult::Same : TVerifyResult::ContentDiffers;
  }
  if (d->size != uint64_t(e.FileSize)) return TVerifyResult::SizeDiffers;
  if (e.Imported) return d->extent == e.Address ? TVerifyResult::Same : TVerifyResult::ContentDiffers;
  if (const TFileEntry* holder = e.ReferenceEntry) {
    const TDiscEntry* h = size_t(holder->Slot) < found.size() ? found[size_t(holder->Slot)] : nullptr;
    return h && h->extent == d->extent ? TVerifyResult::Same : TVerifyResult::ContentDiffers;
  }
  return TVerifyResult::Same;
}

}  // namespace

bool VerifyDisc(TCDFiles& cd, TSCSIDevice& device, bool StopOnMismatch, bool FireVerifyEventOnAllFiles,
                const TVerifyDoneEvent& onDone) {
  EndVerification(cd, false);
  // An abort of an earlier operation does not stop this one; one right after the start does.
  cd.Aborted = false;
  cd.ComponentStatus = stVerifying;
  cd.cbVerifyDone = onDone;
  TVerifyDiscThread::Create(cd, device, StopOnMismatch, FireVerifyEventOnAllFiles);
  return true;
}

void EndVerification(TCDFiles& cd, bool abort) {
  if (!cd.hVerifyThread.joinable()) return;
  if (abort) cd.Aborted = true;
  cd.hVerifyThread.join();
}

void TVerifyDiscThread::Create(TCDFiles& CDFiles_, TSCSIDevice& Device_, bool StopOnMismatch,
                               bool FireVerifyEventOnAllFiles) {
  auto* thread = new TVerifyDiscThread(CDFiles_, Device_);
  ResetTransferSamples(Device_);
  CDFiles_.NoOfFiles = CDFiles_.FileCounter;
  CDFiles_.VerifyProgress = 0;
  CDFiles_.VerifyResults.assign(size_t(CDFiles_.NoOfFiles), TVerifyResult::NotChecked);
  CDFiles_.VerifyExtras.clear();
  CDFiles_.VerifyDamage.clear();
  thread->StopOnMismatch = StopOnMismatch;
  thread->FireVerifyEventOnAllFiles = FireVerifyEventOnAllFiles;
  CDFiles_.hVerifyThread = std::thread([thread] {
    platform::SetCurrentThreadPriority(platform::ThreadPriority::Lower);
    thread->Execute();
    delete thread;
  });
}

void TVerifyDiscThread::ReadLastSession(TDiscTree& tree) {
  int32_t sessions = SessionsOnDisc(Device);
  if (sessions <= 0 || !ReadDiscSessionTree(Device, uint32_t(sessions), tree))
    tree.damage.push_back(u"the disc's last session: no volume descriptor of it can be read");
}

// The reads wait out a drive at work (one that is still writing its cache or settling after the
// recording) as the commands of a recording do.
void TVerifyDiscThread::Execute() {
  TPatience patience(Device, kDriveAtWork);
  CDFiles.VerifyProgress = 0;
  // What a reader sees is the tree of the last session: every entry is looked for there by its
  // path, not at the addresses the layout gave it.
  TDiscTree tree;
  ReadLastSession(tree);
  std::vector<const TDiscEntry*> found(size_t(CDFiles.NoOfFiles), nullptr);
  std::vector<std::u16string> extras;
  if (CDFiles.RootDir) TTreeMatch(CDFiles, tree.volume.tree, found, extras).Folder(CDFiles.RootDir, tree.root, u"/");
  bool anyFailed = !extras.empty() || !tree.damage.empty();
  for (int32_t i = 0; i < CDFiles.NoOfFiles; ++i) {
    TFileEntry& e = *CDFiles.Files[size_t(i)];
    // The files recorded from a source file of this session are read back; memory files,
    // references, links, folders and files of earlier sessions are looked for where they must be.
    bool compared = e.Path && !e.Imported && !e.DirRecord;
    TVerifyResult result = compared ? Compare(e, found[size_t(i)]) : Check(e, found[size_t(i)], found);
    CDFiles.VerifyResults[size_t(i)] = result;
    bool failed = result != TVerifyResult::Same;
    anyFailed |= failed;
    if (failed || (compared && FireVerifyEventOnAllFiles)) Report(i, failed);
    if (failed && StopOnMismatch) break;
    if (CDFiles.Aborted) {
      CDFiles.ComponentStatus = stAborting;
      CDFiles.ErrorNumber = kErrorAborted;
      // A verification that did not reach every file cannot end as a success.
      anyFailed = true;
      break;
    }
  }
  patience.End();
  CDFiles.VerifyExtras = std::move(extras);
  CDFiles.VerifyDamage = std::move(tree.damage);
  CDFiles.ComponentStatus = stIdle;
  Report(-1, anyFailed);
}

TVerifyResult TVerifyDiscThread::Compare(TFileEntry& e, const TDiscEntry* disc) {
  TVerifyResult result = TVerifyResult::Same;
  if (!disc)
    result = TVerifyResult::Missing;
  else if (disc->folder || IsSpecial(*disc))
    result = TVerifyResult::OtherKind;
  else if (disc->size != uint64_t(e.FileSize))
    result = TVerifyResult::SizeDiffers;
  if (result != TVerifyResult::Same || e.FileSize == 0) {
    // Nothing of its blocks is read: they count as done.
    CDFiles.VerifyProgress += BlocksOf(e.FileSize);
    if (result == TVerifyResult::Same) e.Hash = std::string(kNoDigest);
    return result;
  }
  if (e.Hash.empty()) {
    std::atomic<uint32_t> sourceBlocks = 0;  // the source's reading is not verification progress
    std::string digest;
    THashResult r = HashSource(CDFiles, e, this, sourceBlocks, digest);
    if (r == THashResult::Aborted) CDFiles.ComponentStatus = stAborting;
    // A source that cannot be read counts as a failed file: nothing can be shown to match.
    if (r != THashResult::Done) {
      CDFiles.VerifyProgress += BlocksOf(e.FileSize);
      return r == THashResult::Aborted ? TVerifyResult::NotChecked : TVerifyResult::SourceUnreadable;
    }
    e.Hash = std::move(digest);
  }
  std::string digest = DiscDigest(*disc);
  if (digest.empty()) return TVerifyResult::NotChecked;
  if (digest == kNoDigest) return TVerifyResult::DiscUnreadable;
  return digest == e.Hash ? TVerifyResult::Same : TVerifyResult::ContentDiffers;
}

std::string TVerifyDiscThread::DiscDigest(const TDiscEntry& disc) {
  TDriveSource source(Device);
  TMD5Stream md5;
  uint32_t done = 0;
  bool aborted = false;
  int64_t size = int64_t(disc.size);
  bool read = ReadExtent(source, disc.extent, size, [&](const uint8_t* data, uint32_t bytes, uint32_t blocks) {
    md5.Write(data, int32_t(bytes));
    CDFiles.VerifyProgress += blocks;
    done += blocks;
    aborted = CDFiles.Aborted;
    return !aborted;
  });
  if (aborted) {
    CDFiles.ComponentStatus = stAborting;
    return {};
  }
  if (!read) {
    CDFiles.VerifyProgress += BlocksOf(size) - done;
    return kNoDigest;
  }
  return md5.DigestString();
}

void TVerifyDiscThread::Report(int32_t fileId, bool failed) {
  NotifyVerifyDone(CDFiles, this, Device.SelectedDevice, fileId, failed);
}

}  // namespace kel
