// kelburn-cli burn, burn-iso, erase: recording files and folders or an image file to a drive, and
// erasing its medium.
#include <cstdio>
#include <string>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

// Implements the three commands that write to a drive. Each Run function at the end hands
// WithDrive its usage text, the options it accepts and a body: Record, RecordImage or Erase. A
// body checks its arguments, puts the settings into the engine, and starts the work through
// RunToCompletion, which takes one callable that starts the run and one that words its progress.
// The two recording bodies also compare the needed blocks with the medium before that start, so a
// refusal there leaves the disc untouched. Failures are worded through Fail or UsageError, and the
// body's return value is the command's exit code.
constexpr const char* kBurnUsage =
    "Usage: kelburn-cli burn -d DRIVE [-V LABEL] [--no-joliet] [--iso1999] [--udf] [--rock]\n"
    "                        [--rock-rational] [--boot FILE]\n"
    "                        [--test-write] [--finalize] [--no-burnproof] [--speed KBS]\n"
    "                        [--append [--append-damaged]] [--dedup] [--verify] [--skip-unreadable]\n"
    "                        [--log FILE] PATH...\n"
    "Records the files and folders given (each folder at the root under its own name, each file at\n"
    "the root, as 'ls' shows them) as a new session on the medium in DRIVE.\n"
    "  -V LABEL        volume label\n"
    "  --no-joliet     leave out the Joliet tree of long names\n"
    "  --iso1999       ISO 9660:1999 names (long names, case kept) in the ISO 9660 tree\n"
    "  --udf           add a UDF 1.50 file system over the same data (UDF bridge)\n"
    "  --rock          Rock Ridge in the ISO 9660 tree (see 'kelburn-cli mkiso --help')\n"
    "  --rock-rational --rock with modes for a shared disc (see 'kelburn-cli mkiso --help')\n"
    "  --boot FILE     make the disc bootable with FILE (see 'kelburn-cli mkiso --help')\n"
    "  --test-write    simulate the recording: the drive writes nothing (CD-R, CD-RW, DVD-R and\n"
    "                  sequential DVD-RW only; refused on other media, whose drives cannot simulate)\n"
    "  --finalize      close the disc: no session can be added later (write-once and sequential\n"
    "                  media; an overwritable medium - DVD+RW, DVD-RAM, BD-RE, DVD-RW in restricted\n"
    "                  overwrite - always takes more)\n"
    "  --no-burnproof  without buffer-underrun protection\n"
    "  --speed KBS     write speed in kB/s (0, the default, for the drive's fastest)\n"
    "  --append        keep the files of the disc's last session (a new source of the same name\n"
    "                  replaces its file); links, devices and FIFOs of that session are kept\n"
    "                  with --rock and left out (each named) without it; entries whose names\n"
    "                  differ only in case are kept with --rock (Rock Ridge records both names)\n"
    "                  and refuse the append (each named) without it\n"
    "  --append-damaged  append even when parts of the last session cannot be read: what cannot\n"
    "                  be read is named and left out of the new session (without this, such a\n"
    "                  disc is refused before anything is written)\n"
    "  --dedup         record files of equal contents once (the groups are listed)\n"
    "  --verify        compare every recorded file with its source afterwards\n"
    "  --skip-unreadable  leave out (and name) the folders and files that cannot be read\n";

constexpr const char* kBurnIsoUsage =
    "Usage: kelburn-cli burn-iso -d DRIVE [--test-write] [--finalize] [--no-burnproof] [--speed KBS]\n"
    "                            [--log FILE] IMAGE\n"
    "Records the image file IMAGE unchanged to the medium in DRIVE: a blank disc, or an overwritable\n"
    "one from its start (what it held is overwritten). A disc that already holds a session is\n"
    "refused, and so is an IMAGE that holds no volume or is not a regular file (a pipe).\n"
    "--test-write and --finalize as for burn.\n";

constexpr const char* kEraseUsage =
    "Usage: kelburn-cli erase -d DRIVE [--full] [--log FILE]\n"
    "Erases the rewritable medium in DRIVE: quickly (its start only) unless --full is given.\n";

// The first set holds the flags, the second the options that take a value. Both recording commands
// accept these; RunBurn extends a copy, while burn-iso uses the set as it stands.
const OptionSpec kRecordingOptions{{"--test-write", "--finalize", "--no-burnproof"}, {"--speed"}};

// Sizes in MB, the share done, the measured speed, the ring and the drive buffer.
std::string Progress(kel::ROVERoderaZav& e) {
  // A total of zero blocks shows 0% instead of dividing by zero. The product is taken in 64 bits
  // because done * 100 would overflow 32 bits from 42,949,673 blocks on. The division truncates:
  // 255 of 1000 blocks shows 25%, and 100% appears only once every block is counted.
  uint32_t total = e.ImageSize(), done = e.BlocksWritten();
  unsigned percent = total ? unsigned(uint64_t(done) * 100 / total) : 0;
  // The same guard covers a drive that reports no buffer size.
  uint32_t buffer = e.DeviceBufferSize();
  unsigned bufferFill = buffer ? unsigned(uint64_t(e.DeviceBufferPosition()) * 100 / buffer) : 0;
  // Both rates are taken from one snapshot. They are in bytes per second, hence the division by
  // 1024 for KB/s; the shift by 20 below turns the ring's bytes into MiB.
  kel::platform::RateMeter::Figures rate = e.WriteRate();
  return std::to_string(percent) + "%  " + Megabytes(done) + " of " + Megabytes(total) + ", " +
         Grouped(rate.current / 1024) + " KB/s (average " + Grouped(rate.average / 1024) + "), ring " +
         std::to_string(e.CachePosition() >> 20) + " MiB, drive buffer " + std::to_string(bufferFill) + "%";
}

// The recording settings of the options; false after saying why.
bool ApplyRecordingOptions(kel::ROVERoderaZav& e, const ParsedArgs& p, const char* command, const char* usage) {
  e.SetTestWrite(p.Has("--test-write"));
  e.SetFinalizeDisc(p.Has("--finalize"));
  // The option is negative and the setting positive, so protection is on unless --no-burnproof was
  // given.
  e.SetBurnProof(!p.Has("--no-burnproof"));
  std::string speed = p.Value("--speed", "0");
  // Signs, blanks and an empty value all fail here, and the limit of five characters keeps the
  // number small enough for std::stoul to convert without throwing.
  bool digits = !speed.empty() && speed.size() <= 5 && speed.find_first_not_of("0123456789") == std::string::npos;
  // The digit test must come first, since std::stoul throws on text without a number. The range
  // test is still needed for five digits: 65536 passes the first test and fails this one.
  if (!digits || std::stoul(speed) > 65535) {
    UsageError(command, "--speed takes a whole number of kB/s from 0 (fastest) to 65535", usage);
    return false;
  }
  // The value is at most 65535 by now, so the cast to 16 bits loses nothing.
  e.SetDeviceSpeed(0, uint16_t(std::stoul(speed)));
  return true;
}

// The window's check before recording: an image larger than the part of the medium it may take
// (`free`) is refused before anything is written.
bool Fits(kel::ROVERoderaZav& e, uint64_t blocks, uint32_t free, const char* command) {
  // An image that fills the free part exactly is accepted.
  if (blocks <= free) return true;
  // No free blocks at all gets its own message, because the cause is then the drive or its medium
  // rather than the size of the image.
  if (free == 0) {
    std::string why = e.DriveInUse() ? "the drive is in use by another program" : "there is no writable medium in the drive";
    Fail(std::string(command) + ": " + why + "; nothing was written");
    return false;
  }
  Fail(std::string(command) + ": the image needs " + Grouped(blocks) + " blocks (" + Megabytes(blocks) +
       ") but the medium has " + Grouped(free) + " free (" + Megabytes(free) + "); nothing was written");
  return false;
}

int Finish(kel::ROVERoderaZav& e, bool ok, const char* command) {
  if (ok) return kExitOk;
  return Fail(std::string(command) + ": " + RunError(e));
}

// Keeps the files of the disc's last session. The new last session is what every reader sees, so
// earlier files that cannot be read refuse the append unless the user accepts losing them, and
// earlier entries the new session cannot record under their names refuse it; what the new session
// leaves out on purpose is named.
bool ImportLastSession(kel::ROVERoderaZav& e, const ParsedArgs& p) {
  // A session that is there but cannot be found or read would be left out whole.
  if (e.ImportSession(0, "\\") < 0 && e.SessionsOnDisc() > 0) {
    // A failed import on a disc without sessions does not come here: there is nothing to keep, and
    // the append goes on as a first recording.
    Fail("burn: " + SessionProblem(e, 0) + "; nothing was written");
    return false;
  }
  // Set once the import is over and before Record adds the sources, so that a source named like an
  // imported file takes its place.
  e.SetReplaceFile(true);
  for (const std::u16string& note : e.ImportNotes()) Err("kelburn-cli burn: warning: %s\n", Utf8(note).c_str());
  for (const std::u16string& what : e.ImportConflicts()) Err("kelburn-cli burn: cannot keep %s\n", Utf8(what).c_str());
  // This acceptance covers damage only. Conflicts are tested first below and refuse the append
  // even with --append-damaged. All the lists are printed before either decision, so one attempt
  // shows every obstacle.
  bool accepted = p.Has("--append-damaged");
  for (const std::u16string& what : e.ImportDamage())
    Err("kelburn-cli burn: %s%s\n", accepted ? "left out, cannot read " : "cannot read ", Utf8(what).c_str());
  if (!e.ImportConflicts().empty()) {
    Fail("burn: the new session cannot keep every entry of the last session under its name. Nothing was written");
    return false;
  }
  if (e.ImportDamage().empty() || accepted) return true;
  Fail("burn: the last session of the disc is damaged; appending would drop what cannot be read. "
       "Nothing was written (--append-damaged appends anyway)");
  return false;
}

// Names the earlier entries whose Rock Ridge names the new session's Joliet tree cannot record
// as they are (too long, or with characters Joliet forbids).
void NameRenamedEntries(const kel::ROVERoderaZav& e) {
  WalkTree(e, [](const kel::TFileEntry& entry, const std::string& path) {
    if (entry.Posix && entry.JolietIdentifier != std::u16string_view(entry.LongName))
      Err("kelburn-cli burn: warning: %s: Joliet records it as '%s' (--rock keeps the name)\n", path.c_str(),
          Utf8(entry.JolietIdentifier).c_str());
  });
}

int Record(kel::ROVERoderaZav& e, const ParsedArgs& p) {
  // This holds for --append too: a session made only of the earlier files is not recorded.
  if (p.positional.empty()) return UsageError("burn", "no files or folders given", kBurnUsage);
  if (!ApplyRecordingOptions(e, p, "burn", kBurnUsage)) return kExitUsage;
  if (p.Has("--append-damaged") && !p.Has("--append"))
    return UsageError("burn", "--append-damaged goes with --append", kBurnUsage);
  e.ClearAll();
  // The layout options decide what the import keeps (Rock Ridge keeps links).
  if (!ApplyLayoutOptions(e, p)) return kExitFailed;
  // The import comes before the sources, because replacing a file of the same name needs the
  // earlier entry to be there already.
  if (p.Has("--append") && !ImportLastSession(e, p)) return kExitFailed;
  if (!AddSources(e, p)) return kExitFailed;
  ApplyVolumeLabel(e, p.Value("-V"));
  // The search for duplicates needs the full set of files, so it follows both the import and the
  // sources.
  if (p.Has("--dedup") && !FindDuplicates(e)) return kExitFailed;
  // Must follow the last change to the compilation: the size check below uses the image size of
  // the prepared layout.
  e.Prepare();
  if (p.Has("--append") && !e.RockRidge()) NameRenamedEntries(e);
  NameRockRidgeOnlyEntries(e);
  if (!Fits(e, e.ImageSize(), e.FreeBlocksOnDisc(), "burn")) return kExitFailed;
  // Nothing is recorded until this call runs the first callable. On failure Finish is used only
  // for its message and exit code.
  if (!RunToCompletion(
          e, "burn", [&] { return e.Burn(); }, [&] { return Progress(e); }))
    return Finish(e, false, "burn");
  // Reached only after a successful recording. A mismatch makes the command fail although the disc
  // has been written.
  if (p.Has("--verify") && !VerifyRecording(e)) return Fail("burn: the disc differs from the sources");
  return kExitOk;
}

int RecordImage(kel::ROVERoderaZav& e, const ParsedArgs& p) {
  if (p.positional.size() != 1) return UsageError("burn-iso", "give one image file", kBurnIsoUsage);
  if (!ApplyRecordingOptions(e, p, "burn-iso", kBurnIsoUsage)) return kExitUsage;
  const std::string& image = p.positional[0];
  kel::WIN32_FIND_DATAW fd;
  // A folder is refused along with a name that is not found, before its size is looked at.
  if (!kel::platform::FindOne(Wide(image), fd) || (fd.dwFileAttributes & kel::FILE_ATTRIBUTE_DIRECTORY))
    return Fail("burn-iso: cannot open the image file '" + image + "'");
  // The size comes in two 32-bit halves: a high half of 1 and a low half of 0 make 4 GiB. Widening
  // before the shift keeps the high half.
  uint64_t bytes = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  // Rounds up to whole 2048-byte blocks, so 2049 bytes need 2. The limit is ImageCapacity, not the
  // free blocks that burn uses, since an image may also overwrite a medium from its start.
  if (!Fits(e, (bytes + 2047) / 2048, e.ImageCapacity(), "burn-iso")) return kExitFailed;
  return Finish(e,
                RunToCompletion(
                    e, "burn-iso", [&] { return e.BurnISOImageW(Wide(image)); }, [&] { return Progress(e); }),
                "burn-iso");
}

int Erase(kel::ROVERoderaZav& e, const ParsedArgs& p) {
  if (!p.positional.empty()) return UsageError("erase", "erase takes no paths", kEraseUsage);
  uint32_t start = kel::platform::GetTickCount();
  // Shows elapsed whole seconds, not a percentage. The status is read anew at each call, so the
  // wording changes when the drive goes over to formatting.
  auto progress = [&] {
    const char* what = e.ComponentStatus() == kel::stBackgroundFormat ? "formatting" : "erasing";
    return std::string(what) + ", " + std::to_string((kel::platform::GetTickCount() - start) / 1000) + " s";
  };
  // The argument asks for the quick erase, hence the negation of --full.
  if (RunToCompletion(
          e, "erase", [&] { return e.EraseDisc(!p.Has("--full")); }, progress))
    return kExitOk;
  return Fail("erase: the medium could not be erased (" + FromSystemText(e.ErrorString()) + ")");
}

int RunBurn(const std::vector<std::string>& args) {
  // A copy, so the additions below stay out of what burn-iso accepts. Merging at call time also
  // means that kLayoutOptions need not be initialized before this file's own globals.
  OptionSpec options = kRecordingOptions;
  options.flags.insert(kLayoutOptions.flags.begin(), kLayoutOptions.flags.end());
  options.valued.insert(kLayoutOptions.valued.begin(), kLayoutOptions.valued.end());
  options.flags.insert({"--append", "--append-damaged", "--dedup", "--verify"});
  options.valued.insert("-V");
  // Neither -d nor --log is in the merged sets, though the usage text offers both; RunVerify,
  // which parses its arguments without WithDrive, adds them itself.
  return WithDrive(args, "burn", kBurnUsage, options, Record);
}

int RunBurnIso(const std::vector<std::string>& args) {
  return WithDrive(args, "burn-iso", kBurnIsoUsage, kRecordingOptions, RecordImage);
}

int RunErase(const std::vector<std::string>& args) {
  return WithDrive(args, "erase", kEraseUsage, {{"--full"}, {}}, Erase);
}

// These objects are constructed during static initialization, which ties each command name and its
// one-line summary to its function without a call from elsewhere in this file.
Register burn("burn", "record files and folders to a drive", RunBurn);
Register burnIso("burn-iso", "record an image file to a drive", RunBurnIso);
Register erase("erase", "erase a rewritable medium", RunErase);

}  // namespace
}  // namespace cli
