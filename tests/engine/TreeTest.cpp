/*
 * Checks the tree of files and folders that a compilation builds in memory, before anything is
 * written to an image. Most tests insert entries through the engine and then look at the result
 * twice: through its lookups and counts, and directly in the linked records behind them. A folder
 * has both an entry in the file table and a directory record, so the two counts and the two size
 * limits are tested together. The fixture clears the engine first, because a tree that was never
 * cleared refuses insertions. Sorting and path-table numbers are separate steps that a test runs
 * after its insertions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "component/Component.h"
#include "TestUtil.h"
#include "tree/Tree.h"

using namespace kel;
using testutil::A;
using testutil::TempDir;
using testutil::W;

namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.ClearAll(); }
  TCDFiles& cd() { return engine.Compilation(); }
  // Describes a file that need not exist on disk, as a directory search would report it. The size
  // is split into two 32-bit halves: 5 GiB gives a high part of 1 and a low part of 40000000h.
  static WIN32_FIND_DATAW MemoryFile(const std::u16string& name, int64_t size, const std::u16string& alt = u"") {
    WIN32_FIND_DATAW fd;
    fd.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    fd.nFileSizeHigh = uint32_t(size >> 32);
    fd.nFileSizeLow = uint32_t(size);
    std::copy(name.begin(), name.end(), fd.cFileName);
    std::copy(alt.begin(), alt.end(), fd.cAlternateFileName);
    return fd;
  }
  // Adds an entry without a data callback, which is enough wherever only names, sizes and order
  // matter.
  pFileEntry Memory(const std::u16string& dest, const std::u16string& name, int64_t size = 1,
                    const std::u16string& alt = u"") {
    return engine.InsertMemoryFileW(dest, MemoryFile(name, size, alt), nullptr);
  }
  // Path-table order as "name:number:parent".
  std::vector<std::string> PathTable() {
    // The root is known by its missing long name, and as it is its own parent it reads "root:1:1".
    std::vector<std::string> out;
    for (pDirEntry d : cd().PathTableEntries)
      out.push_back((d->LongName ? A(d->LongName) : std::string("root")) + ":" + std::to_string(d->number) + ":" +
                    std::to_string(d->Parent->number));
    return out;
  }
  static std::vector<std::string> ShortNames(pDirEntry d) {
    // Follows the NextFile links, so it shows the order of the folder's list, not that of the file
    // table.
    std::vector<std::string> out;
    for (pFileEntry e = d->Files; e; e = e->NextFile) out.push_back(e->ShortName);
    return out;
  }

  // Made without an owner, which is why the add-file handler below expects a null sender.
  ROVERoderaZav engine{nullptr};
  TempDir tmp;
};

}  // namespace

// Goes without the fixture, whose SetUp would already have cleared the engine. Each way of
// inserting has to return null and leave the tables empty, and a lookup has to cope with a tree
// that has no entries.
TEST(TreeLifecycle, EveryInsertionFailsBeforeTheFirstClearing) {
  TempDir tmp;
  auto file = tmp.File("a.txt", "x");
  ROVERoderaZav engine(nullptr);
  WIN32_FIND_DATAW fd;
  fd.cFileName[0] = u'm';
  EXPECT_EQ(engine.CreateDirW(u"\\", u"d"), nullptr);
  EXPECT_EQ(engine.InsertFileW(u"\\", W(file)), nullptr);
  EXPECT_EQ(engine.InsertFile("\\", file.string()), nullptr);
  EXPECT_EQ(engine.InsertMemoryFileW(u"\\", fd, nullptr), nullptr);
  EXPECT_EQ(engine.InsertDirW(u"\\", tmp.wide(), u"*.*", true, false), nullptr);
  EXPECT_EQ(engine.FilesCount(), 0u);
  EXPECT_EQ(engine.FindFile("\\", "a.txt"), -1);
}

TEST_F(TreeTest, ClearingLeavesOnlyTheRoot) {
  Memory(u"\\", u"x");
  engine.CreateDirW(u"\\", u"d");
  engine.ClearAll();
  EXPECT_EQ(engine.FilesCount(), 0u);
  // The root counts as a directory but has no entry in the file table, so an empty tree has one
  // directory and no files.
  EXPECT_EQ(engine.DirsCount(), 1u);
  EXPECT_STREQ(cd().RootDir->ShortName, "ROOT_DIR");
  EXPECT_EQ(cd().RootDir->LongName, nullptr);
  // The root's parent is the root itself, not null, so a walk up the tree has to stop by comparing
  // with the root.
  EXPECT_EQ(cd().RootDir->Parent, cd().RootDir);
  EXPECT_EQ(engine.FindFile("\\", "x"), -1);
}

TEST_F(TreeTest, SameNameIgnoringCaseIsOneEntryReplacedOnlyWhenAsked) {
  auto v1 = tmp.File("one/Report.txt", "first");
  auto v2 = tmp.File("two/REPORT.TXT", "second version");
  pFileEntry a = engine.InsertFileW(u"\\", W(v1));
  ASSERT_NE(a, nullptr);
  // Without replacing, the call still returns the existing entry; the pointer alone does not tell
  // whether the new source was taken. The size stays at the 5 bytes of "first".
  EXPECT_EQ(engine.InsertFileW(u"\\", W(v2)), a);
  EXPECT_EQ(a->FileSize, 5);
  EXPECT_EQ(engine.FilesCount(), 1u);

  engine.SetReplaceFile(true);
  // Set by hand, together with the hash, so that the checks below can see the replacement reset
  // both: new content makes an earlier preparation and an earlier hash stale.
  cd().Prepared = true;
  a->Hash = "D41D8CD98F00B204E9800998ECF8427E";
  EXPECT_EQ(engine.InsertFileW(u"\\", W(v2)), a);
  EXPECT_EQ(engine.FilesCount(), 1u);
  EXPECT_EQ(engine.FindFile("\\", "report.TXT"), 0);
  EXPECT_EQ(a->FileSize, 14);
  EXPECT_EQ(A(a->Path), v2.string());
  EXPECT_EQ(A(a->LongName), "REPORT.TXT");
  EXPECT_EQ(A(a->LongNameWIN32), "Report.txt");  // the UDF name is kept from the first insertion
  EXPECT_TRUE(a->Hash.empty());
  EXPECT_FALSE(cd().Prepared);
}

// An import keeps entries apart whose recorded names differ only in case: lookups find the one of
// the exact name first, and the trees that ignore case record distinct identifiers for them.
TEST_F(TreeTest, EntriesReadFromADiscKeepNamesThatDifferOnlyInCase) {
  // Calls the tree function directly, because the exact name match is an argument that the
  // engine's insertion calls used in these tests do not offer.
  auto add = [&](const std::u16string& name, uint32_t address) {
    return AddFileToDir(cd(), cd().RootDir, MemoryFile(name, 10), true, address, nullptr, TNameMatch::Exact);
  };
  pFileEntry lower = add(u"a.txt", 30), upper = add(u"A.TXT", 31);
  ASSERT_NE(lower, upper);
  EXPECT_EQ(add(u"A.TXT", 32), upper);  // the same name is the same entry
  WIN32_FIND_DATAW folder = MemoryFile(u"Dir", 0);
  pDirEntry one = AddDirToDir(cd(), cd().RootDir, folder, TNameMatch::Exact);
  // Overwrites the three letters in place, so the second folder differs from the first in nothing
  // but the case of its name.
  std::copy_n(u"dir", 3, folder.cFileName);
  pDirEntry other = AddDirToDir(cd(), cd().RootDir, folder, TNameMatch::Exact);
  ASSERT_NE(one, other);
  // Two files and two folders: the third add returned an existing entry and made none.
  EXPECT_EQ(engine.FilesCount(), 4u);
  EXPECT_EQ(FindEntryByName(cd(), cd().RootDir, u"A.TXT"), upper);
  EXPECT_EQ(FindEntryByName(cd(), cd().RootDir, u"a.txt"), lower);
  EXPECT_EQ(FindEntryByName(cd(), cd().RootDir, u"A.txt"), lower);  // neither exactly: the first
  EXPECT_EQ(FindDirByPath(cd(), u"\\dir"), other);

  engine.SetReplaceFile(true);
  EXPECT_EQ(Memory(u"\\", u"A.TXT", 5), upper);  // a source replaces the entry of its exact name
  EXPECT_EQ(upper->FileSize, 5);
  engine.Prepare();
  std::set<std::u16string> joliet, iso;
  for (pFileEntry e = cd().RootDir->Files; e; e = e->NextFile) {
    // Folded before it goes into the set, so identifiers that differ only in case would collapse
    // and leave fewer than four.
    joliet.insert(platform::FoldCase(e->JolietIdentifier));
    iso.insert(W(e->IsoIdentifier));
  }
  EXPECT_EQ(joliet.size(), 4u);
  EXPECT_EQ(iso.size(), 4u);
}

TEST_F(TreeTest, ManyNamesAreFoundIgnoringCaseInTheirOwnFolderOnly) {
  // Enough names that the index grows several times; every other one in a second folder too.
  engine.CreateDirW(u"\\", u"a");
  engine.CreateDirW(u"\\", u"b");
  // Folder \a gets all 3000 names and \b the 1500 even ones. With the entries of the two folders
  // themselves that makes the 4502 counted below.
  for (int i = 0; i < 3000; ++i) {
    std::u16string name = W("Name" + std::to_string(i) + ".txt");
    ASSERT_NE(Memory(u"\\a", name), nullptr);
    if (i % 2 == 0) {
      ASSERT_NE(Memory(u"\\b", name), nullptr);
    }
  }
  EXPECT_EQ(engine.FilesCount(), 2u + 3000 + 1500);
  for (int i = 0; i < 3000; ++i) {
    std::string upper = "NAME" + std::to_string(i) + ".TXT";
    int64_t inA = engine.FindFile("\\a", upper), inB = engine.FindFile("\\b", upper);
    ASSERT_GE(inA, 0) << upper;
    EXPECT_EQ(A(cd().Files[size_t(inA)]->LongName), "Name" + std::to_string(i) + ".txt");
    // An odd name exists in \a only, so finding it through \b would mean that the lookup ignores
    // the folder.
    EXPECT_EQ(inB >= 0, i % 2 == 0) << upper;
    EXPECT_NE(inA, inB);
  }
  // The numbers end at 2999, so this name is close to many stored ones but was never added.
  EXPECT_EQ(engine.FindFile("\\a", "Name3000.txt"), -1);
  // The same name again, in another case, is the same entry.
  EXPECT_EQ(Memory(u"\\a", u"NAME7.TXT"), Memory(u"\\a", u"name7.txt"));
  EXPECT_EQ(engine.FilesCount(), 2u + 3000 + 1500);
}

TEST_F(TreeTest, ShortNamesFollowTheNamingRules) {
  // A name without a dot is cut to twelve characters and gets a dot, which counts in the length:
  // README becomes 7 long and the twenty characters become 13. A short name supplied by the system
  // is used in place of the long one.
  struct Case {
    const char16_t* name;
    const char16_t* alt;
    const char* shortName;
    int length;
  } cases[] = {
      {u"README", u"", "README.", 7},
      {u"twenty_characters_xx", u"", "twenty_chara.", 13},
      {u"notes.txt", u"", "notes.txt", 9},
      {u"Long name.text", u"LONGNA~1.TEX", "LONGNA~1.TEX", 12},
      {u"kept.case", u"", "kept.case", 9},
  };
  for (const Case& c : cases) {
    pFileEntry e = Memory(u"\\", c.name, 1, c.alt);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->ShortName, c.shortName) << A(c.name);
    EXPECT_EQ(e->FileNameLength, c.length) << A(c.name);
    // Counts the UTF-16 units of the long name, whatever became of the short one: 6 for README,
    // although its short form has 7 characters.
    EXPECT_EQ(e->FileNameLengthJ, std::char_traits<char16_t>::length(c.name));
  }
}

#ifndef _WIN32
// The fields overflow only where the 8-bit code page has characters of several bytes, as UTF-8
// on POSIX; the cut itself is tested for every code page with the platform layer.
TEST_F(TreeTest, ShortNamesOfMultiByteTextNeverOverflowTheirField) {
  // Twelve CJK characters are 36 bytes in UTF-8: the field keeps whole characters and the dot.
  std::u16string cjk(12, u'\u4e2d');
  pFileEntry e = Memory(u"\\", cjk);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::strlen(e->ShortName), 13u);  // four characters of three bytes, then "."
  EXPECT_EQ(e->FileNameLength, 13);
  EXPECT_EQ(e->ShortName[12], '.');
  // A folder's given short name is cut the same way and upper-cased...
  pDirEntry d = engine.CreateDirW(u"\\", cjk + u"\u4e2d");
  ASSERT_NE(d, nullptr);
  // Fifteen bytes are five whole characters of three bytes, with no dot added; a file name above
  // stops at four characters and a dot.
  EXPECT_EQ(std::strlen(d->ShortName), 15u);
  EXPECT_EQ(d->DirNameLength, 15);
  // ...and one without a short name whose first twelve units do not fit twelve bytes gets the
  // placeholder name.
  WIN32_FIND_DATAW fd = MemoryFile(u"x" + cjk, 0);
  fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  // Goes to the tree function directly, so that the folder arrives without a short name and one
  // has to be derived from its long name.
  pDirEntry placeholder = AddDirToDir(cd(), cd().RootDir, fd);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_STREQ(placeholder->ShortName, "________.___");
  fd = MemoryFile(u"lower case", 0);
  fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  // Ten single-byte characters fit, so the name is only upper-cased; the space stays.
  EXPECT_STREQ(AddDirToDir(cd(), cd().RootDir, fd)->ShortName, "LOWER CASE");
}
#endif

TEST_F(TreeTest, GivenShortNamesLongerThanAnEightThreeNameAreCut) {
  auto src = tmp.File("src.bin", "abc");
  pFileEntry e = engine.InsertFileWithNameW(u"\\", W(src), u"On disc name.bin", u"WAYTOOLONGNAME.BIN");
  ASSERT_NE(e, nullptr);
  // The first twelve characters and a dot are kept, so the given extension is lost. The long name
  // is not touched by the cut.
  EXPECT_STREQ(e->ShortName, "WAYTOOLONGNA.");
  EXPECT_EQ(A(e->LongName), "On disc name.bin");
  pFileEntry f = engine.InsertFileWithName("\\", src.string(), "second.bin", "");
  ASSERT_NE(f, nullptr);
  // An empty short name counts as none given, and the short name is then made from the name on the
  // disc.
  EXPECT_STREQ(f->ShortName, "second.bin");
  // The flag follows the form of the call: the 8-bit one leaves it off, the wide one sets it, even
  // though both names here are plain ASCII.
  EXPECT_FALSE(f->Unicode);
  EXPECT_TRUE(e->Unicode);
}

TEST_F(TreeTest, LongNamesUpTo217UnitsAreAccepted) {
  EXPECT_NE(Memory(u"\\", std::u16string(217, u'a')), SkippedEntry);
  // A name that is too long gives the skipped marker, not null, so callers can tell it from a
  // failure. The count below confirms that the name of 217 units was really added, which the first
  // comparison alone would not show.
  EXPECT_EQ(Memory(u"\\", std::u16string(218, u'b')), SkippedEntry);
  EXPECT_EQ(engine.FilesCount(), 1u);
}

TEST_F(TreeTest, PathsResolveWithOrWithoutSeparators) {
  pDirEntry docs = engine.CreateDirW(u"\\", u"Docs");
  pDirEntry y2009 = engine.CreateDirW(u"\\Docs", u"2009");
  Memory(u"\\Docs", u"file.txt");
  for (const char16_t* p : {u"\\Docs\\", u"\\Docs", u"Docs", u"docs"}) EXPECT_EQ(FindDirByPath(cd(), p), docs) << A(p);
  EXPECT_EQ(FindDirByPath(cd(), u"\\"), cd().RootDir);
  EXPECT_EQ(FindDirByPath(cd(), u""), cd().RootDir);
  EXPECT_EQ(FindDirByPath(cd(), u"\\Docs\\2009"), y2009);
  // A file never resolves as a folder, neither at the end of a path nor, in the next line, in the
  // middle of one.
  EXPECT_EQ(FindDirByPath(cd(), u"\\Docs\\file.txt"), nullptr);
  EXPECT_EQ(FindDirByPath(cd(), u"\\Docs\\file.txt\\2009"), nullptr);
  EXPECT_EQ(FindDirByPath(cd(), u"\\Nope"), nullptr);
  EXPECT_EQ(A(GetDirPath(cd(), y2009)), "\\Docs\\2009\\");
  EXPECT_EQ(A(GetDirPath(cd(), cd().RootDir)), "\\");
  // Creating a folder that exists returns the existing one. A missing parent is not created on the
  // way, so the next call gives null.
  EXPECT_EQ(engine.CreateDirW(u"\\Docs", u"2009"), y2009);
  EXPECT_EQ(engine.CreateDirW(u"\\Nope", u"x"), nullptr);
}

TEST_F(TreeTest, BadInputGivesNilAndChangesNothing) {
  auto file = tmp.File("data/a.txt", "x");
  Memory(u"\\", u"taken");
  // Both counts are taken after the one valid insertion and compared after all the failing ones,
  // so an entry left behind by any of them would show.
  uint32_t files = engine.FilesCount(), dirs = engine.DirsCount();
  EXPECT_EQ(engine.InsertFileW(u"\\", W(tmp.path() / "missing.txt")), nullptr);
  EXPECT_EQ(engine.InsertFileW(u"\\", W(tmp.path() / "data")), nullptr);       // a folder, not a file
  EXPECT_EQ(engine.InsertDirW(u"\\", W(file), u"*.*", true, false), nullptr);  // a file, not a folder
  EXPECT_EQ(engine.InsertDirW(u"\\", W(tmp.path() / "missing"), u"*.*", true, false), nullptr);
  EXPECT_EQ(engine.InsertFileW(u"\\Nope", W(file)), nullptr);
  EXPECT_EQ(engine.InsertDirW(u"\\Nope", W(tmp.path()), u"*.*", true, false), nullptr);
  EXPECT_EQ(engine.CreateDirW(u"\\", u"TAKEN"), nullptr);  // a folder cannot take a file's name
  EXPECT_EQ(engine.FilesCount(), files);
  EXPECT_EQ(engine.DirsCount(), dirs);
  // The refused folder TAKEN must not have turned the file of that name into a folder by attaching
  // a directory record to it.
  EXPECT_EQ(engine.Compilation().RootDir->Files->DirRecord, nullptr);
  // 8-bit arguments longer than their form accepts are refused, not cut into another path.
  EXPECT_EQ(engine.InsertFile("\\", std::string(600, 'a')), nullptr);
}

TEST_F(TreeTest, InsertDirAddsFoldersBeforeFilesAndMatchesPatterns) {
  tmp.File("src/b.txt", "bb");
  tmp.File("src/a.log", "a");
  tmp.File("src/sub/deep/c.txt", "ccc");
  tmp.Dir("src/empty");
  pDirEntry dest = engine.CreateDirW(u"\\", u"src");
  // Returns the destination folder itself, since the source's own path is not recreated here; the
  // save-path test below gets a deeper folder back.
  ASSERT_EQ(engine.InsertDirW(u"\\src", W(tmp.path() / "src"), u"*.txt", true, false), dest);
  // Subfolders are taken whatever the pattern; files only when they match.
  EXPECT_NE(engine.FindFile("\\src", "b.txt"), -1);
  EXPECT_EQ(engine.FindFile("\\src", "a.log"), -1);
  EXPECT_NE(engine.FindFile("\\src\\sub\\deep", "c.txt"), -1);
  // A folder with nothing in it is still added, though no file in it could match the pattern.
  ASSERT_NE(FindDirByPath(cd(), u"\\src\\empty"), nullptr);
  int c = int(engine.FindFile("\\src\\sub\\deep", "c.txt"));
  EXPECT_EQ(A(engine.SourcePath(c)), (tmp.path() / "src" / "sub" / "deep" / "c.txt").string());
  EXPECT_EQ(engine.FileSize(c), 3);
  EXPECT_TRUE(engine.IsDirectory(int(engine.FindFile("\\src", "sub"))));
  // Compares positions in the file table: the subfolder was entered before the file beside it.
  EXPECT_LT(engine.FindFile("\\src", "sub"), engine.FindFile("\\src", "b.txt"));
}

TEST(SavePath, TheDriveOrShareOrLeadingSlashIsLeftOut) {
  // A bare drive keeps its backslash while a bare share leaves nothing. POSIX slashes come back as
  // backslashes, so the result can be joined to a path in the tree, and a relative path gives an
  // empty string.
  struct Case {
    const char16_t* source;
    const char16_t* rest;
  } cases[] = {
      {u"C:\\Data\\Photos", u"\\Data\\Photos"}, {u"C:\\", u"\\"}, {u"\\\\server\\share\\Data", u"\\Data"},
      {u"\\\\server\\share", u""}, {u"/data/photos", u"\\data\\photos"}, {u"relative/dir", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(A(SourcePathWithoutDrive(c.source)), A(c.rest)) << A(c.source);
}

TEST_F(TreeTest, SavePathRecreatesTheSourceFoldersBelowTheDestination) {
  tmp.File("Data/Photos/p.jpg", "jpg");
  pDirEntry dest = engine.CreateDirW(u"\\", u"backup");
  pDirEntry got = engine.InsertDirW(u"\\backup", W(tmp.path() / "Data" / "Photos"), u"*.*", true, true);
  ASSERT_NE(got, nullptr);
  // Built with the same function, because the temporary folder has a new name on every run. A
  // source /tmp/x/Data/Photos is expected at \backup\tmp\x\Data\Photos\.
  std::u16string expected = u"\\backup" + SourcePathWithoutDrive(W(tmp.path() / "Data" / "Photos")) + u"\\";
  EXPECT_EQ(A(GetDirPath(cd(), got)), A(expected));
  // The call returns the innermost recreated folder, the one that holds the files, and not the
  // destination it was given.
  EXPECT_NE(got, dest);
  EXPECT_NE(FindFile(cd(), expected, u"p.jpg"), -1);
}

TEST_F(TreeTest, TheAddFileHandlerCanSkipAndRename) {
  tmp.File("src/keep.txt", "k");
  tmp.File("src/skip.txt", "s");
  tmp.File("src/rename.txt", "r");
  tmp.File("src/skipdir/inner.txt", "i");
  std::u16string forty(40, u'n');
  std::vector<std::string> seen;
  // Runs before an entry is made and may change the find data or set skip. A null path marks a
  // folder, which is how the names collected here get "@dir" or "@file".
  engine.SetOnAddFile([&](TObject* sender, const char16_t* path, WIN32_FIND_DATAW& fd, bool& skip) {
    EXPECT_EQ(sender, nullptr);
    std::string name = A(fd.cFileName);
    seen.push_back(name + (path ? "@file" : "@dir"));
    if (name == "skip.txt" || name == "skipdir") skip = true;
    if (name == "rename.txt") std::copy(forty.begin(), forty.end() + 1, fd.cFileName);
  });
  pDirEntry dest = engine.CreateDirW(u"\\", u"src");  // the handler is not copied by CreateDir
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(engine.InsertDirW(u"\\src", W(tmp.path() / "src"), u"*.*", true, false), dest);
  EXPECT_NE(engine.FindFile("\\src", "keep.txt"), -1);
  EXPECT_EQ(engine.FindFile("\\src", "skip.txt"), -1);
  EXPECT_EQ(engine.FindFile("\\src", "skipdir"), -1);
  EXPECT_EQ(FindDirByPath(cd(), u"\\src\\skipdir"), nullptr);
  int renamed = int(engine.FindFile("\\src", A(forty)));
  ASSERT_NE(renamed, -1);
  // The name the handler wrote into the find data is the one recorded; the source file on disk
  // keeps its own.
  EXPECT_EQ(A(engine.FileName(renamed)), A(forty));
  EXPECT_EQ(engine.FilesCount(), 3u);  // the src link, keep.txt and the renamed file
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "skipdir@dir"), 1);
  // Skipping a folder also keeps its contents from being offered: the handler saw skipdir once and
  // inner.txt not at all.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "inner.txt@file"), 0);
  // A skipped file counts as success.
  EXPECT_EQ(engine.InsertFileW(u"\\", W(tmp.path() / "src/skip.txt")), SkippedEntry);
}

TEST_F(TreeTest, MemoryFilesKeepTheirCallbackOnlyWhenMadeOrRefilled) {
  int calls = 0;
  auto cb = [&](TObject*, pFileEntry, uint32_t, void*, uint32_t&) { ++calls; };
  pFileEntry a = engine.InsertMemoryFileW(u"\\", MemoryFile(u"mem.bin", 3000), cb);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->mfcbFunction);
  // An entry filled from memory has no source path; having a callback and having a path exclude
  // each other in the checks that follow.
  EXPECT_EQ(a->Path, nullptr);
  EXPECT_TRUE(a->Unicode);
  auto file = tmp.File("disk.bin", "x");
  pFileEntry b = engine.InsertFileW(u"\\", W(file));
  // Inserting a memory file over an existing entry without replacing leaves that entry alone.
  EXPECT_EQ(engine.InsertMemoryFileW(u"\\", MemoryFile(u"disk.bin", 10), cb), b);
  EXPECT_FALSE(b->mfcbFunction);
  EXPECT_EQ(b->FileSize, 1);
  // Refilling a memory file with a local file drops the stale callback.
  engine.SetReplaceFile(true);
  auto other = tmp.File("mem.bin", "abc");
  // The entry keeps its address when it changes from memory to disk content, so pointers to it
  // stay valid; only its source is exchanged.
  EXPECT_EQ(engine.InsertFileW(u"\\", W(other)), a);
  EXPECT_FALSE(a->mfcbFunction);
  EXPECT_NE(a->Path, nullptr);
  WIN32_FIND_DATAA fa;
  std::strcpy(fa.cFileName, "ansi.bin");
  fa.nFileSizeLow = 7;
  pFileEntry c = engine.InsertMemoryFile("\\", fa, cb);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(A(c->LongName), "ansi.bin");
  // Inserting and replacing only store or drop the callback; neither asks it for data.
  EXPECT_EQ(calls, 0);
}

TEST_F(TreeTest, PathTableOrderIsLevelByLevelByName) {
  engine.CreateDirW(u"\\", u"B");
  engine.CreateDirW(u"\\", u"A");
  engine.CreateDirW(u"\\A", u"C");
  // Depths come first, because the sort places folders level by level. Both steps are repeated
  // after more folders are added further down.
  AssignDepth(cd());
  SortPathTable(cd());
  // C has number 4 and parent number 2, which is A: the parent is named by its own place in the
  // sorted table.
  EXPECT_EQ(PathTable(), (std::vector<std::string>{"root:1:1", "A:2:1", "B:3:1", "C:4:2"}));
  EXPECT_EQ(FindDirByPath(cd(), u"\\A\\C")->depth, 2);

  // A deeper tree: every level after the one above, grouped by parent in path-table order.
  engine.CreateDirW(u"\\B", u"Z");
  engine.CreateDirW(u"\\B", u"Y");
  engine.CreateDirW(u"\\A\\C", u"D");
  engine.CreateDirW(u"\\", u"0");
  AssignDepth(cd());
  SortPathTable(cd());
  // Folder 0 moves A to number 3 and B to 4. On the next level C comes first because its parent A
  // does, then Y and Z under B; D follows with parent 5, which is C.
  EXPECT_EQ(PathTable(), (std::vector<std::string>{"root:1:1", "0:2:1", "A:3:1", "B:4:1", "C:5:3", "Y:6:4",
                                                   "Z:7:4", "D:8:5"}));
}

TEST_F(TreeTest, FileListsSortByShortNameLaterEqualOnesFirst) {
  pFileEntry first = Memory(u"\\", u"first", 1, u"SAME.TXT");
  pFileEntry second = Memory(u"\\", u"second", 1, u"same.txt");
  Memory(u"\\", u"b.txt");
  Memory(u"\\", u"A.TXT");
  Memory(u"\\", u"_x.txt");
  SortFileList(cd().RootDir);
  // The underscore comes after the letters, so names compare as if upper-cased: '_' is 5Fh, above
  // 'B' at 42h but below 'b' at 62h.
  EXPECT_EQ(ShortNames(cd().RootDir), (std::vector<std::string>{"A.TXT", "b.txt", "same.txt", "SAME.TXT", "_x.txt"}));
  EXPECT_EQ(cd().RootDir->Files->NextFile->NextFile, second);
  EXPECT_EQ(second->NextFile, first);
  // Appending after a sort still goes to the end of the list.
  Memory(u"\\", u"zzz");
  EXPECT_EQ(ShortNames(cd().RootDir).back(), "zzz.");
}

TEST_F(TreeTest, FullTablesRefuseInsertionsWithoutHalfMadeEntries) {
  WIN32_FIND_DATAW fd = MemoryFile(u"", 1);
  // Starts from the current counter and stops one short of the limit, leaving exactly one free
  // place for the folder below.
  for (int i = cd().FileCounter; i < kMaxFiles - 1; ++i) {
    std::u16string name = W("f" + std::to_string(i));
    std::copy(name.begin(), name.end() + 1, fd.cFileName);
    ASSERT_NE(engine.InsertMemoryFileW(u"\\", fd, nullptr), nullptr);
  }
  // A folder takes a place in both tables, so it uses up the last file entry while the directory
  // table is still nearly empty.
  ASSERT_NE(engine.CreateDirW(u"\\", u"last dir"), nullptr);  // the 200,000th entry
  EXPECT_EQ(engine.CreateDirW(u"\\", u"no room"), nullptr);
  EXPECT_EQ(Memory(u"\\", u"no room either"), nullptr);
  EXPECT_EQ(engine.FilesCount(), uint32_t(kMaxFiles));
  // The root and "last dir": the refused folder must not leave a directory record without an
  // entry.
  EXPECT_EQ(engine.DirsCount(), 2u);
  EXPECT_EQ(engine.FindFile("\\", "no room"), -1);
}

TEST_F(TreeTest, FullDirectoryTableRefusesFolders) {
  // The counter already includes the root, so the loop makes one folder fewer than the limit.
  for (int i = cd().DirCounter; i < kMaxDirs; ++i) ASSERT_NE(engine.CreateDirW(u"\\", W("d" + std::to_string(i))), nullptr);
  uint32_t files = engine.FilesCount();
  EXPECT_EQ(engine.CreateDirW(u"\\", u"one more"), nullptr);
  // The refusal has to come before the folder's file entry is made, or the file table would keep
  // an entry without a directory record. A plain file needs no such record and is still accepted.
  EXPECT_EQ(engine.FilesCount(), files);
  EXPECT_EQ(engine.DirsCount(), uint32_t(kMaxDirs));
  EXPECT_NE(Memory(u"\\", u"files still fit"), nullptr);
}

#ifndef _WIN32
// A folder deeper than the system's path limit cannot be listed by its path: it is named, and the
// insertion fails unless unreadable entries are to be left out; then it gets no (empty) entry.
TEST_F(TreeTest, AFolderThatCannotBeListedIsNamedNeverRecordedEmpty) {
  TempDir dir;
  // Twenty-four levels of 200 characters and a separator are 4824 bytes, beyond the 4096 that
  // Linux allows for a path. The script enters each level before making the next, so its own
  // commands use short relative names.
  const std::string level(200, 'd');
  std::string script = "cd '" + dir.path().string() + "' && mkdir top && cd top && echo x > kept.txt";
  for (int i = 0; i < 24; ++i) script += " && mkdir " + level + " && cd " + level;
  ASSERT_EQ(std::system(("bash -c \"" + script + " && echo y > lost.txt\"").c_str()), 0);
  const std::u16string top = W((dir.path() / "top").string());

  EXPECT_EQ(engine.InsertDirW(u"\\", top, u"*.*", true, false), nullptr);
  ASSERT_FALSE(cd().SourceNotes.empty());
  const TSourceNote& refused = cd().SourceNotes.back();
  EXPECT_EQ(refused.Kind, TSourceNoteKind::UnreadableFolder);
  EXPECT_EQ(refused.Reason, "File name too long");
  EXPECT_TRUE(IsUnreadable(refused));
  EXPECT_EQ(SourceNoteText(refused), "cannot list the folder '" + A(refused.Path) + "': File name too long");

  engine.ClearAll();
  engine.SetSkipUnreadable(true);
  EXPECT_EQ(engine.InsertDirW(u"\\", top, u"*.*", true, false), cd().RootDir);
  ASSERT_EQ(cd().SourceNotes.size(), 1u);
  EXPECT_EQ(cd().SourceNotes[0].Path, refused.Path);
  // Every folder that could be listed is there with its contents; the deepest has no empty child.
  EXPECT_GE(FindFile(cd(), u"\\", u"kept.txt"), 0);
  int deepest = 0;
  // Relies on folders being entered before files: the first entry of the top folder is the
  // long-named folder and not kept.txt, so following first entries leads down to the deepest
  // level.
  for (pDirEntry d = cd().RootDir; d->Files; d = d->Files->DirRecord, ++deepest)
    if (!d->Files->DirRecord) break;
  // One step was counted for each folder below the root, so adding the root gives the number of
  // directory records.
  EXPECT_EQ(size_t(cd().DirCounter), size_t(deepest) + 1);
  for (pFileEntry e : cd().Files) EXPECT_NE(A(e->LongName), "lost.txt");
  std::system(("rm -rf '" + dir.path().string() + "/top'").c_str());
}
#endif
