#include "check/SessionImport.h"

#include <algorithm>
#include <unordered_set>

#include "formats/RockRidge.h"
#include "mmc/MMC.h"
#include "platform/Utf8.h"
#include "tree/Tree.h"

namespace kel {
namespace {

constexpr uint32_t kImportedFileAttributes = 0x80;

std::u16string Number(uint64_t v) { return platform::AnsiToWide(std::to_string(v)); }

WIN32_FIND_DATAW FindDataOf(const TDiscEntry& e) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = e.folder ? FILE_ATTRIBUTE_DIRECTORY : kImportedFileAttributes;
  fd.ftLastWriteTime = e.modified;
  fd.ftCreationTime = e.created;
  fd.ftLastAccessTime = e.accessed;
  fd.nFileSizeHigh = uint32_t(e.size >> 32);
  fd.nFileSizeLow = uint32_t(e.size);
  std::copy(e.name.begin(), e.name.begin() + long(std::min<size_t>(e.name.size(), 259)), fd.cFileName);
  return fd;
}

// One import of a tree into the compilation. The entries it made are kept, to tell the entries of
// one recorded folder (which the disc holds side by side) from those the compilation had before
// (which merge with them by name, as the insertions do).
class TTreeImport {
 public:
  explicit TTreeImport(TCDFiles& cd) : cd_(cd) {}

  void Folder(const TDiscEntry& folder, pDirEntry dest) {
    for (const TDiscEntry& e : folder.entries) Entry(e, dest);
  }

 private:
  std::u16string PathOf(pDirEntry dir, const std::u16string& name) const {
    std::u16string path = GetDirPath(cd_, dir) + name;
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return path;
  }

  void Entry(const TDiscEntry& e, pDirEntry dest) {
    std::u16string path = PathOf(dest, e.name) + (e.folder ? u"/" : u"");
    if (e.name.size() > size_t(kMaxLongName))
      return Conflict(path, u"its name is longer than the " + Number(kMaxLongName) +
                                u" UTF-16 units a name of a compilation may have");
    if (IsSpecial(e) && !cd_.RockRidge) {
      cd_.ImportNotes.push_back(path + u": " + RockRidgeOnlyKind(*e.posix) + u", left out: only Rock Ridge records it");
      return;
    }
    TNameMatch match = TNameMatch::IgnoringCase;
    pFileEntry same = FindEntryByName(cd_, dest, e.name);
    if (same && made_.count(same)) {
      std::u16string other = PathOf(dest, same->LongName) + (same->DirRecord ? u"/" : u"");
      if (std::u16string_view(same->LongName) == e.name) {
        cd_.ImportDamage.push_back(path + u": another entry of its folder has the same name; it is left out");
        return;
      }
      // Readers of the ISO 9660 and Joliet trees ignore case: only Rock Ridge can keep both names.
      if (!cd_.RockRidge)
        return Conflict(path, u"its name differs only in case from that of " + other +
                                  u", which only Rock Ridge records beside it");
      cd_.ImportNotes.push_back(path + u": its name differs only in case from that of " + other +
                                u"; Rock Ridge keeps both names, the ISO 9660 and Joliet trees record one of their own");
      match = TNameMatch::Exact;
      same = nullptr;
    }
    WIN32_FIND_DATAW fd = FindDataOf(e);
    if (e.folder) {
      pDirEntry d = AddDirToDir(cd_, dest, fd, match);
      // A folder the add-file handler leaves out is left out with everything in it; a name taken
      // by a file keeps the file.
      if (!d || d == SkippedDir) return;
      pFileEntry link = FindEntryByName(cd_, dest, e.name);
      if (!same) Made(link, e);
      Folder(e, d);
      return;
    }
    pFileEntry f = AddFileToDir(cd_, dest, fd, true, e.extent, nullptr, match);
    // An entry kept from the compilation in its place is not one of this import's.
    if (f && f != SkippedEntry && (!same || cd_.ReplaceFile)) Made(f, e);
  }

  // An entry made from the record keeps its POSIX attributes.
  void Made(pFileEntry f, const TDiscEntry& e) {
    if (!f) return;
    made_.insert(f);
    if (e.posix) f->Posix = e.posix;
  }

  void Conflict(const std::u16string& path, const std::u16string& why) { cd_.ImportConflicts.push_back(path + u": " + why); }

  TCDFiles& cd_;
  std::unordered_set<pFileEntry> made_;
};

// The folder an import goes into; a compilation never cleared gets its root first.
pDirEntry Destination(TCDFiles& cd, std::u16string_view path) {
  if (!cd.RootDir) ClearAll(cd);
  pDirEntry dest = FindDirByPath(cd, path);
  return dest ? dest : cd.RootDir;
}

}  // namespace

void ImportTree(TCDFiles& cd, const TDiscTree& tree, pDirEntry dest) {
  cd.ImportDamage.insert(cd.ImportDamage.end(), tree.damage.begin(), tree.damage.end());
  cd.ImportNotes.insert(cd.ImportNotes.end(), tree.notes.begin(), tree.notes.end());
  if (!tree.brokenFile.empty()) {
    cd.FileName = tree.brokenFile;
    cd.ErrorNumber = kErrorOpeningFile;
  }
  // A tree that does not fit is not taken in part: what a new session would leave out of it is
  // not for the table to choose.
  size_t entries = tree.files + tree.folders;
  if (entries > size_t(kMaxFiles - cd.FileCounter) || tree.folders > size_t(kMaxDirs - cd.DirCounter)) {
    cd.ImportConflicts.push_back(u"the session: it holds " + Number(entries) + u" entries (" + Number(tree.folders) +
                                 u" of them folders), more than the compilation's tables (" + Number(kMaxFiles) +
                                 u" entries, " + Number(kMaxDirs) + u" folders) have room for");
    return;
  }
  TTreeImport(cd).Folder(tree.root, dest);
}

int32_t ImportSessionW(TCDFiles& cd, TSCSIDevice& device, uint8_t SessionNo, std::u16string_view DestPath) {
  cd.ComponentStatus = stImportingSession;
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  pDirEntry dest = Destination(cd, DestPath);
  TMedium medium = DiscIs(device);
  SetWriteParameters(device, device.TestWrite, device.BurnProof, medium, false);
  TDiscTree tree;
  bool found = session > 0 && ReadDiscSessionTree(device, uint32_t(session), tree);
  if (found) ImportTree(cd, tree, dest);
  cd.ComponentStatus = stIdle;
  return found ? session : -1;
}

bool ImportImageFile(TCDFiles& cd, const std::u16string& fileName, std::u16string_view DestPath) {
  std::unique_ptr<platform::File> ISOFileStream = platform::OpenFile(fileName, platform::FileMode::ReadExisting);
  if (!ISOFileStream) return false;
  cd.ComponentStatus = stImportingSession;
  pDirEntry dest = Destination(cd, DestPath);
  TDiscTree tree;
  ReadImageTree(*ISOFileStream, tree);
  ImportTree(cd, tree, dest);
  ISOFileStream->Close();
  cd.ComponentStatus = stIdle;
  return true;
}

std::u16string ReadVolumeLabelOfDisc(TSCSIDevice& device, uint8_t SessionNo) {
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  TSessionVolume volume;
  if (session <= 0 || !FindDiscSessionVolume(device, uint32_t(session), volume)) return {};
  return VolumeLabelOf(volume);
}

}  // namespace kel
