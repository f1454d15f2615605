/*
 * Turns a subcommand's parsed arguments into a filled compilation and reports on what that
 * compilation holds. The engine passed in carries all the state, so the order of calls matters:
 * clearing comes first, then the layout options, then the excluded image, and the sources last.
 * The engine notes what it leaves out while sources are inserted, and those notes are printed once
 * the inserting has ended. The helpers that walk the tree or set the label read the engine's
 * settings back, so they belong after these steps.
 */
#include <cstdio>

#include "Cli.h"
#include "component/Component.h"

namespace cli {

// A failing step returns at once and nothing is rolled back: after false the engine is already
// cleared and may hold some options or sources.
bool BuildCompilation(kel::ROVERoderaZav& engine, const ParsedArgs& parsed, const std::string& image) {
  engine.ClearAll();
  // The layout options come first: Rock Ridge decides how links are taken.
  if (!ApplyLayoutOptions(engine, parsed)) return false;
  // Must precede AddSources, which takes in the folders. The path is made absolute because
  // AddSource does the same with each source.
  if (!image.empty()) engine.ExcludeSource(kel::platform::AbsolutePath(Wide(image)));
  return AddSources(engine, parsed);
}

namespace {

// Adds one source (the engine names what it leaves out).
bool AddSource(kel::ROVERoderaZav& engine, const std::string& source) {
  std::u16string wide = kel::platform::AbsolutePath(Wide(source));
  uint32_t attributes = kel::platform::GetFileAttributesW(wide);
  if (attributes == kel::platform::INVALID_FILE_ATTRIBUTES) {
    Err("kelburn-cli: cannot add '%s': no such file or folder\n", source.c_str());
    return false;
  }
  // The attribute decides between folder and file; both go under the root, u"\\". A null result
  // means the entry was not added.
  bool ok = attributes & kel::FILE_ATTRIBUTE_DIRECTORY ? engine.InsertFolderW(u"\\", wide) != nullptr
                                                       : engine.InsertFileW(u"\\", wide) != nullptr;
  // The insert gives no reason, so it is inferred from the counts afterwards. The entry table is
  // tested first: with both tables full, the message names that one.
  if (!ok && engine.FilesCount() >= uint32_t(kel::kMaxFiles))
    Err("kelburn-cli: cannot add '%s': the compilation's table of %d entries (files and folders) is full\n",
        source.c_str(), kel::kMaxFiles);
  else if (!ok && engine.DirsCount() >= uint32_t(kel::kMaxDirs))
    Err("kelburn-cli: cannot add '%s': the compilation's table of %d folders is full\n", source.c_str(),
        kel::kMaxDirs);
  else if (!ok)
    Err("kelburn-cli: cannot add '%s' to the compilation\n", source.c_str());
  return ok;
}

// Names every entry left out; false when some could not be read and the user did not ask to leave
// such entries out.
bool ReportSourceNotes(const std::vector<kel::TSourceNote>& notes, bool skipUnreadable) {
  // Counts the refused notes only; the others are printed as warnings and never make the result
  // false. With two refused notes and no skipping, two "error" lines are followed by "2 entries
  // cannot be read" and false. With skipping, both are warnings ending in "(left out)" and the
  // result is true.
  size_t unreadable = 0;
  for (const kel::TSourceNote& note : notes) {
    bool refused = kel::IsUnreadable(note);
    unreadable += refused;
    const char* kind = refused && !skipUnreadable ? "error" : "warning";
    Err("kelburn-cli: %s: %s%s\n", kind, FromSystemText(kel::SourceNoteText(note)).c_str(),
        refused && skipUnreadable ? " (left out)" : "");
  }
  if (unreadable == 0 || skipUnreadable) return true;
  Err("kelburn-cli: %zu %s cannot be read; nothing was made (--skip-unreadable leaves such entries out)\n",
      unreadable, unreadable == 1 ? "entry" : "entries");
  return false;
}

}  // namespace

// Stops at the first source that cannot be added, yet still prints the notes gathered up to there.
bool AddSources(kel::ROVERoderaZav& engine, const ParsedArgs& parsed) {
  // Every unreadable entry is found and named before the command decides what it means.
  engine.SetSkipUnreadable(true);
  // The engine may already hold notes from earlier calls. With 3 old notes and 2 new ones, only
  // those at indexes 3 and 4 are reported below.
  size_t first = engine.SourceNotes().size();
  bool added = true;
  for (const std::string& source : parsed.positional)
    if (!(added = AddSource(engine, source))) break;
  std::vector<kel::TSourceNote> notes(engine.SourceNotes().begin() + long(first), engine.SourceNotes().end());
  // After a failed source the notes are printed as mere warnings, since AddSource has already
  // given the error; the result is false through `added` in any case.
  bool readable = ReportSourceNotes(notes, !added || parsed.Has("--skip-unreadable"));
  return added && readable;
}

const OptionSpec kUnreadableOptions = {{"--skip-unreadable"}, {}};
const char* const kUnreadableHelp =
    "  --skip-unreadable  leave out (and name) the folders and files that cannot be read instead of\n"
    "               failing\n";

const OptionSpec kLayoutOptions = {{"--no-joliet", "--iso1999", "--udf", "--rock", "--rock-rational", "--skip-unreadable"},
                                   {"--boot"}};
const char* const kLayoutHelp =
    "  --no-joliet  leave out the Joliet tree of long names\n"
    "  --iso1999    ISO 9660:1999 names (long names, case kept) in the ISO 9660 tree\n"
    "  --udf        add a UDF 1.50 file system over the same data (UDF bridge)\n"
    "  --rock       Rock Ridge in the ISO 9660 tree: names as they are, modes, owners, times;\n"
    "               symbolic links under the folders given are recorded as links, not followed\n"
    "               (the Joliet and UDF trees, which cannot record links, leave them out)\n"
    "  --rock-rational  --rock with owner and group 0, read for all, execute for all where\n"
    "               anyone had it, no write bits\n"
    "  --boot FILE  make the image bootable with FILE: a 2048-byte image (no emulation) or a\n"
    "               1.2, 1.44 or 2.88 MB diskette image\n";

// Each setting is written whether or not its option was given, so a missing option resets what the
// engine held before. The boot image is the exception: without --boot it stays as it is.
bool ApplyLayoutOptions(kel::ROVERoderaZav& engine, const ParsedArgs& parsed) {
  engine.SetJolietFileSystem(!parsed.Has("--no-joliet"));
  engine.SetISO9660v1999FS(parsed.Has("--iso1999"));
  engine.SetUDFBridge(parsed.Has("--udf"));
  // --rock-rational alone is enough to turn Rock Ridge on.
  engine.SetRockRidge(parsed.Has("--rock") || parsed.Has("--rock-rational"));
  engine.SetRockRidgeRational(parsed.Has("--rock-rational"));
  return ApplyBootImage(engine, parsed.Value("--boot"));
}

namespace {

// Visits an entry before descending into it, which gives folders before their contents. From the
// root's empty prefix, a folder "a" gets the path "/a" and a file "b" in it "/a/b". The recursion
// goes as deep as the folders are nested.
void WalkDir(kel::pDirEntry dir, const std::string& prefix,
             const std::function<void(const kel::TFileEntry&, const std::string&)>& visit) {
  for (kel::pFileEntry e = dir->Files; e; e = e->NextFile) {
    std::string path = prefix + "/" + Utf8(e->LongName ? std::u16string_view(e->LongName) : u"");
    visit(*e, path);
    if (e->DirRecord) WalkDir(e->DirRecord, path, visit);
  }
}

}  // namespace

void WalkTree(const kel::ROVERoderaZav& engine,
              const std::function<void(const kel::TFileEntry&, const std::string&)>& visit) {
  if (engine.Compilation().RootDir) WalkDir(engine.Compilation().RootDir, "", visit);
}

void NameRockRidgeOnlyEntries(const kel::ROVERoderaZav& engine) {
  bool joliet = engine.JolietFileSystem(), udf = engine.UDFBridge();
  if (!joliet && !udf) return;
  const char* trees = joliet && udf ? "the Joliet and UDF trees" : joliet ? "the Joliet tree" : "the UDF tree";
  WalkTree(engine, [&](const kel::TFileEntry& e, const std::string& path) {
    // This test guards the message, which dereferences e.Posix.
    if (kel::RockRidgeOnly(e))
      Err("kelburn-cli: warning: %s: %s, left out of %s, which cannot record it (the Rock Ridge tree keeps it)\n",
          path.c_str(), Utf8(kel::RockRidgeOnlyKind(*e.Posix)).c_str(), trees);
  });
}

// Sets the label, then reads back what each tree will hold and compares lengths in UTF-16 units.
// If a label of 20 units comes back from a tree as 16, the warning says it was cut to 16. Trees
// that are switched off are passed over, which is why the layout options must be set earlier.
void ApplyVolumeLabel(kel::ROVERoderaZav& engine, const std::string& label) {
  std::u16string wide = Wide(label);
  engine.SetVolumeIDW(wide);
  struct Tree {
    const char* name;
    bool recorded;
    std::u16string as;
  } trees[] = {
      {"ISO 9660", true, kel::platform::AnsiToWide(engine.IsoVolumeLabel())},
      {"Joliet", engine.JolietFileSystem(), engine.JolietVolumeLabel()},
      {"UDF", engine.UDFBridge(), engine.UdfVolumeLabel()},
  };
  for (const Tree& t : trees)
    if (t.recorded && t.as.size() < wide.size())
      Err("kelburn-cli: warning: the %s tree records the label cut to %zu characters: '%s'\n", t.name, t.as.size(),
          Utf8(t.as).c_str());
}

std::string RunError(kel::ROVERoderaZav& engine) {
  std::string text = FromSystemText(engine.DescribeError(engine.ErrorNumber()));
  std::string reason = FromSystemText(engine.ErrorReason());
  return reason.empty() ? text : text + ": " + reason;
}

bool ApplyBootImage(kel::ROVERoderaZav& engine, const std::string& path) {
  if (path.empty()) return true;
  engine.SetBootImage(SystemText(path));
  // SetBootImage's outcome is judged by reading the path back: only an accepted image is returned
  // as the same text. Both sides must therefore go through SystemText.
  if (engine.BootImage() == SystemText(path)) return true;
  Err("kelburn-cli: cannot use '%s' as a boot image: it must be a readable file of 2048 bytes "
      "(no emulation) or a 1.2, 1.44 or 2.88 MB diskette image\n",
      path.c_str());
  return false;
}

}  // namespace cli
