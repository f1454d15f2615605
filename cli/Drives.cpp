// kelburn-cli drives, info, load, eject, lock, unlock, speed: the drive list and the questions and
// tray commands for one drive.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Cli.h"
#include "component/Component.h"

namespace cli {

const char* const kDriveHelp =
    "DRIVE is a number of 'kelburn-cli drives', a device path (/dev/sr0), or a drive URL:\n"
    "virtual:KIND:PATH (KIND one of cd-rom, cd-r, cd-rw, dvd-rom, dvd-r, dvd-rw, dvd-rw-ro, dvd+r,\n"
    "dvd+r-dl, dvd+rw, dvd-ram, bd-r, bd-re; a missing PATH gets a new blank medium) or\n"
    "virtual:KIND[:PATH]?fault=LIST, a virtual drive that misbehaves as LIST (comma-separated) says:\n"
    "write-error@LBA, streaming-lost@LBA (a write covering block LBA fails), power-calibration (the\n"
    "first write fails), removed@LBA (the medium is taken out), not-ready:N@LBA and busy:N@LBA (from\n"
    "the write or read covering LBA, N commands answer not ready or busy), no-sense@LBA (a write\n"
    "fails without sense data), gone@LBA (the drive vanishes), killed@LBA (the program dies there,\n"
    "as kill -9 ends it), removed@close, gone@close, killed@close (the same at the first close of\n"
    "track or session), read-error@LBA (a read covering LBA fails), no-get-configuration (the drive\n"
    "predates GET CONFIGURATION), read-only (a BD-ROM drive: it reads every medium and writes none),\n"
    "state-full (saving the medium's state fails, as on a full file system); or\n"
    "iscsi://HOST[:PORT]/TARGET/LUN. Drives named in KELBURN_DRIVES (';'-separated URLs) are listed\n"
    "too. A drive that another program records or erases is refused. --log FILE writes the\n"
    "diagnostic log of every command to FILE.\n";

namespace {
// Accepts one to three digits, which also keeps the later atoi within range. "12" is a list
// number, while "1000" is treated as a path or URL.
bool IsNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 4;
}

}  // namespace

// The order is fixed: a path or URL is added before InitializeASPI builds the list, and only then
// can it be looked up. A list number skips the adding and is used directly as the index.
bool OpenDrive(kel::ROVERoderaZav& engine, const std::string& drive, const std::string& log) {
  if (!IsNumber(drive)) engine.AddDrive(SystemText(drive));
  engine.InitializeASPI(false, "", SystemText(log));
  int index = IsNumber(drive) ? std::atoi(drive.c_str()) : engine.FindDevice(SystemText(drive));
  // Catches both a number past the end of the list and a path that FindDevice did not find. Only
  // for a path are the engine's reasons for failed openings added to the message.
  if (index < 0 || index >= engine.DeviceCount()) {
    std::string why = FromSystemText(engine.DriveOpenFailures());
    Fail(IsNumber(drive) ? "there is no drive " + drive : "cannot open " + drive + (why.empty() ? "" : ":\n" + why));
    return false;
  }
  std::string name = IsNumber(drive) ? "drive " + drive : drive;
  if (!engine.SelectDevice(uint8_t(index))) {
    Fail(name + " does not answer");
    return false;
  }
  // What a drive answers while another program records or erases it tells nothing of the medium.
  if (engine.DriveInUse()) {
    Fail(name + " is in use by another program");
    return false;
  }
  return true;
}

// Puts a comma wherever a multiple of three digits is still to come. For 1234567 that is before
// index 1 (six left) and index 4 (three left), giving "1,234,567". The test on i keeps "123" from
// starting with a comma.
std::string Grouped(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Megabytes(uint64_t blocks) {
  // 512 blocks of 2048 bytes make one MB of 1048576 bytes; adding 256, half the divisor, rounds to
  // the nearest hundredth. For 1000 blocks, (100000 + 256) / 512 gives 195, shown as "1.95 MB".
  uint64_t hundredths = (blocks * 100 + 256) / 512;
  char frac[4];
  // The two-digit padding matters for small fractions: 517 blocks give 101 hundredths, which must
  // read "1.01" and not "1.1".
  std::snprintf(frac, sizeof frac, "%02u", unsigned(hundredths % 100));
  return Grouped(hundredths / 100) + "." + frac + " MB";
}

// Runs in stages, each able to end the command: parsing and --help, the check that a drive was
// named, the opening, and then `body`, whose result becomes the exit code. The engine is local, so
// `body` must not keep a reference to it.
int WithDrive(const std::vector<std::string>& args, const char* command, const char* usage, const OptionSpec& extra,
              const std::function<int(kel::ROVERoderaZav&, const ParsedArgs&)>& body) {
  // A copy, because `extra` is const and the options common to all drive commands are added to it.
  OptionSpec options = extra;
  options.valued.insert({"-d", "--drive", "--log"});
  ParsedArgs parsed;
  if (int code = ParseCommand(args, options, parsed, command, {usage, kDriveHelp}); code != kContinue) return code;
  // -d wins when both spellings are given.
  std::string drive = parsed.Value("-d", parsed.Value("--drive"));
  if (drive.empty()) return UsageError(command, "no drive given (-d DRIVE)", usage);
  // Created only after the arguments have passed, so --help and usage errors end without touching
  // a drive.
  kel::ROVERoderaZav engine(nullptr);
  if (!OpenDrive(engine, drive, parsed.Value("--log"))) return kExitFailed;
  return body(engine, parsed);
}

namespace {

// The leading space belongs to the result because the callers' formats have none after their
// colon: "Read speed:%s".
std::string Speed(uint16_t kbs) {
  std::string text(" ");
  text += Grouped(kbs);
  text += " KB/s";
  return text;
}
const char* YesNo(bool b) { return b ? "yes" : "no"; }

int RunDrives(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli drives [--log FILE] [DRIVE-URL...]\n"
      "Lists the drives, one line each: its number, a tab, and its name.\n";
  ParsedArgs parsed;
  if (int code = ParseCommand(args, {{}, {"--log"}}, parsed, "drives", {kUsage, kDriveHelp}); code != kContinue)
    return code;
  kel::ROVERoderaZav engine(nullptr);
  // The URLs have to be added before InitializeASPI for the list to include them. The numbers
  // printed below are indexes into that list, the same kind of index OpenDrive takes from a
  // numeric DRIVE.
  for (const std::string& url : parsed.positional) engine.AddDrive(SystemText(url));
  engine.InitializeASPI(false, "", SystemText(parsed.Value("--log")));
  for (int i = 0; i < engine.DeviceCount(); ++i)
    Out("%d\t%s\n", i, FromSystemText(engine.GetDeviceName(uint8_t(i))).c_str());
  // Drives that could not be opened are named on stderr and do not change the exit code. The text
  // goes through "%s" so that a percent sign in it is not read as a format.
  Err("%s", FromSystemText(engine.DriveOpenFailures()).c_str());
  return kExitOk;
}

// Prints the complete report first and decides on the exit code at the end, so the lines appear
// even when the command then fails for want of a medium.
int ShowInfo(kel::ROVERoderaZav& e, const ParsedArgs&) {
  Out("Device is ready and media is present: %s\n", YesNo(e.TestUnitReady()));
  Out("Disc in drive: %s\n", kel::MediumName(e.DiscIs()));
  Out("DISC Erasable: %s\n", YesNo(e.Erasable()));
  Out("DISC Writable: %s\n", YesNo(e.Writable()));
  // Read once, so that the sizes in MB and the block counts below come from the same answers.
  uint32_t total = e.TotalBlocksOnDisc(), free = e.FreeBlocksOnDisc();
  Out("Total Size: %s\n", Megabytes(total).c_str());
  Out("Free size: %s\n", Megabytes(free).c_str());
  Out("Total blocks: %u\nFree blocks: %u\n", total, free);
  Out("Sessions: %d\n", e.SessionsOnDisc());
  kel::TOpenSession open;
  // `open` is printed only when the engine reports an open session; otherwise the line is left
  // out.
  if (e.OpenSessionOnDisc(open))
    Out("Open session: %u, from block %u, %u blocks recorded (a recording that did not end; the next recording "
        "closes it and records behind it)\n",
        open.number, open.start, open.recorded);
  Out("Max write speed:%s\n", Speed(e.MaxWriteSpeed()).c_str());
  Out("Read speed:%s\n", Speed(e.ReadSpeed()).c_str());
  Out("Write speed:%s\n", Speed(e.WriteSpeed()).c_str());
  Out("Device Max Read Speed:%s\n", Speed(e.DeviceMaxReadSpeed()).c_str());
  Out("Device Max Write Speed:%s\n", Speed(e.DeviceMaxWriteSpeed()).c_str());
  Out("Test Write: %s\n", YesNo(e.DeviceCan(41)));
  Out("UNDERRUN PROTECTION: %s\n", YesNo(e.DeviceCan(42)));
  // `read` and `write` are the numbers passed to DeviceCan. A `write` of 0 means there is nothing
  // to ask, and "-" is printed, as for "BD ROM". The rows stand in output order, not in the order
  // of their numbers: "DVD+R DL" (8) comes before "DVD+ RW" (7).
  static const struct {
    const char* caption;
    int read, write;
  } kRows[] = {{"CDR ", 1, 21},      {"CDRW", 2, 22},      {"DVD RAM", 3, 23},     {"DVDR", 4, 24},
               {"DVDRW", 5, 25},     {"DVD+R", 6, 26},     {"DVD+R DL", 8, 28},    {"DVD+ RW", 7, 27},
               {"HD DVD ROM", 9, 0}, {"HD DVD R", 10, 29}, {"HD DVD RAM", 11, 30}, {"BD ROM", 12, 0},
               {"BDR", 13, 31},      {"BDRE", 14, 32}};
  for (const auto& row : kRows)
    Out("%s: Read %s, Write %s\n", row.caption, YesNo(e.DeviceCan(uint8_t(row.read))),
        row.write ? YesNo(e.DeviceCan(uint8_t(row.write))) : "-");
  // OpenDrive has already refused a drive in use, but another program may have taken it since,
  // which would make the answers above meaningless.
  if (e.DriveInUse()) return Fail("info: the drive is in use by another program");
  if (e.MediumAbsent()) return Fail("info: there is no medium in the drive");
  return kExitOk;
}

// `what` completes the sentence, so it must be a bare verb such as "eject".
int Report(bool ok, const char* what) {
  if (ok) return kExitOk;
  return Fail(std::string("the drive refused to ") + what);
}

int RunInfo(const std::vector<std::string>& args) {
  return WithDrive(args, "info",
                   "Usage: kelburn-cli info -d DRIVE [--log FILE]\n"
                   "Shows what the drive and its medium can do.\n",
                   {}, ShowInfo);
}

// By the time the lambda runs, WithDrive has parsed the arguments and opened the drive. The lambda
// only passes the flag on and turns the engine's answer into an exit code; RunEject works the same
// way.
int RunLoad(const std::vector<std::string>& args) {
  return WithDrive(args, "load", "Usage: kelburn-cli load -d DRIVE [--immediate] [--log FILE]\nCloses the tray.\n",
                   {{"--immediate"}, {}}, [](kel::ROVERoderaZav& e, const ParsedArgs& p) {
                     return Report(e.LoadMedium(p.Has("--immediate")), "load");
                   });
}

int RunEject(const std::vector<std::string>& args) {
  return WithDrive(args, "eject", "Usage: kelburn-cli eject -d DRIVE [--immediate] [--log FILE]\nOpens the tray.\n",
                   {{"--immediate"}, {}}, [](kel::ROVERoderaZav& e, const ParsedArgs& p) {
                     return Report(e.EjectMedium(p.Has("--immediate")), "eject");
                   });
}

// Has no options of its own, hence the empty spec and the unnamed ParsedArgs parameter.
int RunLock(const std::vector<std::string>& args) {
  return WithDrive(args, "lock", "Usage: kelburn-cli lock -d DRIVE [--log FILE]\nForbids removing the medium.\n", {},
                   [](kel::ROVERoderaZav& e, const ParsedArgs&) { return Report(e.LockMedium(), "lock"); });
}

int RunUnlock(const std::vector<std::string>& args) {
  return WithDrive(args, "unlock", "Usage: kelburn-cli unlock -d DRIVE [--log FILE]\nAllows removing the medium.\n", {},
                   [](kel::ROVERoderaZav& e, const ParsedArgs&) { return Report(e.UnlockMedium(), "unlock"); });
}

int SetSpeed(kel::ROVERoderaZav& e, const ParsedArgs& p) {
  // Gives the speed, 0 for an option not given, or -1 for text that is not one to five digits,
  // such as "-5" or "fast". The length limit keeps atoi from overflowing.
  auto value = [&](const char* name) {
    std::string v = p.Value(name, "0");
    bool digits = !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
    return digits ? std::atoi(v.c_str()) : -1;
  };
  int read = value("--read"), write = value("--write");
  // Five digits reach 99999, so the upper limit needs its own test. It must come before the casts
  // to uint16_t: 65536 would otherwise wrap to 0 and ask for the fastest speed.
  if (read < 0 || write < 0 || read > 65535 || write > 65535)
    return UsageError("speed", "speeds are whole kB/s from 0 (fastest) to 65535", "");
  e.SetDeviceSpeed(uint16_t(read), uint16_t(write));
  // Reads the speeds back from the engine rather than repeating the request, since the drive may
  // settle on others.
  Out("Read speed:%s\nWrite speed:%s\n", Speed(e.ReadSpeed()).c_str(), Speed(e.WriteSpeed()).c_str());
  return kExitOk;
}

int RunSpeed(const std::vector<std::string>& args) {
  return WithDrive(args, "speed",
                   "Usage: kelburn-cli speed -d DRIVE [--read KBS] [--write KBS] [--log FILE]\n"
                   "Asks the drive for these speeds in kB/s (0, the default, for its fastest) and shows\n"
                   "the speeds it chose.\n",
                   {{}, {"--read", "--write"}}, SetSpeed);
}

// These objects exist for their constructors, which run during static initialization, from top to
// bottom, and hand each name, summary and function to Register. A new subcommand in this file
// needs such a line to be registered.
Register drives("drives", "list the drives", RunDrives);
Register info("info", "show what a drive and its medium can do", RunInfo);
Register load("load", "close a drive's tray", RunLoad);
Register eject("eject", "open a drive's tray", RunEject);
Register lock("lock", "forbid removing the medium", RunLock);
Register unlock("unlock", "allow removing the medium", RunUnlock);
Register speed("speed", "set a drive's read and write speeds", RunSpeed);

}  // namespace
}  // namespace cli
