// The compilation tree: inserting files, memory files and folders, the naming rules, lookups and
// the canonical orders of entries and directories.
#pragma once

#include <string>
#include <string_view>

#include "tree/TreeTypes.h"

namespace kel {

// Returned by the insert operations for an entry that was left out on purpose (by the add-file
// handler, or because its long name is too long). Callers treat it as success and compare it only.
extern const pFileEntry SkippedEntry;
// The same for a folder that was left out with all its contents.
extern const pDirEntry SkippedDir;

// Empties the compilation and makes a new root (also refreshes the time-zone offset).
void ClearAll(TCDFiles& cd);
// A file time as local time by the offset in force at the last clearing, the one that directory
// records carry beside their times.
SYSTEMTIME LocalTime(const TCDFiles& cd, FILETIME ft);
// A time as the image records it. A reproducible build records no time later than its build time
// (the later ones as it), so that builds of one tree are the same bytes whenever they run, whatever
// reading the sources did to their access times. Every time of an entry that an image records
// (its modification, access and change times, in every tree) passes through here.
FILETIME ImageTimeOf(const TCDFiles& cd, FILETIME utc);
// The same for an entry's time, local by the offset of the last clearing.
SYSTEMTIME ImageTimeOf(const TCDFiles& cd, const SYSTEMTIME& local);

pFileEntry NewFileEntry(TCDFiles& cd);
pDirEntry NewDirEntry(TCDFiles& cd);
// The entry of `dir` named `name` ignoring case; of several (an import keeps entries apart whose
// names differ only in case), the one of exactly that name, else the first.
pFileEntry FindEntryByName(const TCDFiles& cd, pDirEntry dir, std::u16string_view name);
pDirEntry FindDirByPath(const TCDFiles& cd, std::u16string_view path);
std::u16string GetDirPath(const TCDFiles& cd, pDirEntry dir);

// How an insertion finds the entry already there under the new one's name: ignoring case, the rule
// of every compilation; or exactly, for an entry read from a disc beside one whose name differs
// only in case (both are kept, and the trees that ignore case record distinct identifiers).
enum class TNameMatch { IgnoringCase, Exact };

pFileEntry AddFileToDir(TCDFiles& cd, pDirEntry dir, const WIN32_FIND_DATAW& fd, bool unicode,
                        uint32_t importedAddress, const char16_t* sourcePath,
                        TNameMatch match = TNameMatch::IgnoringCase);
pDirEntry AddDirToDir(TCDFiles& cd, pDirEntry parent, const WIN32_FIND_DATAW& fd,
                      TNameMatch match = TNameMatch::IgnoringCase);
pDirEntry MakeDirPath(TCDFiles& cd, pDirEntry dir, std::u16string_view relativePath);
pDirEntry AddDirTree(TCDFiles& cd, pDirEntry dest, std::u16string source, bool unicode, bool savePath,
                     bool recursive, const std::u16string& fileSpecs);

// The part of a source path that `SavePath` recreates in the compilation, with backslashes:
// after "X:", after "\\server\share", or (POSIX) after the leading "/"; empty for other forms.
std::u16string SourcePathWithoutDrive(std::u16string_view source);

pDirEntry CreateDirW(TCDFiles& cd, std::u16string_view destPath, std::u16string_view dirName);
pFileEntry InsertFileW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& fileName);
pFileEntry InsertFileWithNameW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& fileName,
                               std::u16string_view longNameOnDisc, std::u16string_view shortNameOnDisc);
pFileEntry InsertMemoryFileW(TCDFiles& cd, std::u16string_view destPath, const WIN32_FIND_DATAW& fd,
                             TGetDataEvent onGetData);
pDirEntry InsertDirW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& dirPath,
                     const std::u16string& fileSpecs, bool recursive, bool savePath);
// The folder at `dirPath` under its own name in `destPath` with all its contents, as CreateDirW and
// InsertDirW place it, its listing read once. A folder that cannot be listed gets no entry: it is
// named, and the result is SkippedDir with SkipUnreadable, nil without. A folder of the name
// already there is joined; where a file has the name, the folder is left out (SkippedDir); both
// are named when they change what the source holds. A root ("/") fills `destPath` itself.
pDirEntry InsertFolderW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& dirPath);

// The 8-bit forms: the same operations on text in the system code page. A text longer than the
// form accepts is refused (nil), never cut into another path.
pDirEntry CreateDir(TCDFiles& cd, std::string_view destPath, std::string_view dirName);
pFileEntry InsertFile(TCDFiles& cd, std::string_view destPath, std::string_view fileName);
pFileEntry InsertFileWithName(TCDFiles& cd, std::string_view destPath, std::string_view fileName,
                              std::string_view longNameOnDisc, std::string_view shortNameOnDisc);
pFileEntry InsertMemoryFile(TCDFiles& cd, std::string_view destPath, const WIN32_FIND_DATAA& fd,
                            TGetDataEvent onGetData);
pDirEntry InsertDir(TCDFiles& cd, std::string_view destPath, std::string_view dirPath,
                    std::string_view fileSpecs, bool recursive, bool savePath);

// Leaves the file at `path`, if it exists, out of every later insertion until the next clearing.
void ExcludeSource(TCDFiles& cd, const std::u16string& path);
// A note about the sources as a sentence in the 8-bit code page ("cannot list the folder '...':
// Permission denied").
std::string SourceNoteText(const TSourceNote& note);
// Whether the note is about an entry that could not be read (as opposed to one the rules left out).
bool IsUnreadable(const TSourceNote& note);

// Whether only Rock Ridge records the entry as what it is: a symbolic link, a device, a FIFO or a
// socket. The Joliet and UDF trees, which cannot, leave it out rather than show an empty file.
bool RockRidgeOnly(const TFileEntry& e);
// `e`, or the first entry after it in its directory's list that is not RockRidgeOnly; nil if none.
pFileEntry SkipRockRidgeOnly(pFileEntry e);
// What such an entry is, for the notes that name it: "a symbolic link to TARGET", "a device", "a
// FIFO" or "a socket".
std::u16string RockRidgeOnlyKind(const TPosixInfo& p);

// FileId of `name` in the compilation folder `directory`, or -1.
int FindFile(const TCDFiles& cd, std::u16string_view directory, std::u16string_view name);

void AssignDepth(TCDFiles& cd);
void SortPathTable(TCDFiles& cd);
void SortFileList(pDirEntry dir);

void SetVolumeLabel(TCDFiles& cd, std::string_view label);
void SetVolumeLabelW(TCDFiles& cd, std::u16string_view label);

inline constexpr int kBootImageSizes[] = {2048, 1228800, 1474560, 2949120};
// Size of the file at `path` when it is an acceptable boot image, else -1.
int64_t BootImageFileSize(const std::u16string& path);
// Stores the boot image path; clears it when the file cannot be opened or has another size.
void SetBootImage(TCDFiles& cd, std::string_view path);

}  // namespace kel
