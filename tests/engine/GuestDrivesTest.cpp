// kelburn-cli against real drives through a real kernel: the system's Linux kernel in QEMU, whose
// ATAPI DVD-ROM (libata) and virtio SCSI CD (sr, sg) hold an image built here. The commands run
// in the guest through the SG_IO transport; their output comes back on the serial console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "DriveTestSupport.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCannotRun = 77;  // run-guest.sh: this machine cannot boot the guest

struct GuestRun {
  std::string command, out, err;
  int status = -1;
};

// The runs of a console log, in the order the guest ran them.
std::vector<GuestRun> ParseConsole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<GuestRun> runs;
  std::string line, *into = nullptr;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();  // the console's and the log's own
    if (line.rfind("@@@ CMD ", 0) == 0) {
      runs.push_back({line.substr(8), "", "", -1});
      into = nullptr;
    } else if (runs.empty()) {
      continue;
    } else if (line == "@@@ OUT") {
      into = &runs.back().out;
    } else if (line == "@@@ ERR") {
      into = &runs.back().err;
    } else if (line.rfind("@@@ RC ", 0) == 0) {
      runs.back().status = std::stoi(line.substr(7));
      into = nullptr;
    } else if (into) {
      *into += line + "\n";
    }
  }
  return runs;
}

void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + seed * 7 + i / 2048) & 0xFF);
  return s;
}

// The checksum line of every file below the current folder, the same in the guest (busybox) and
// here (coreutils).
constexpr const char* kChecksums = "find . -type f -exec md5sum {} \\; | sort -k2";

// What a drive log line of a refused command says: name, CDB bytes 1 and 2, sense code.
std::set<std::string> RefusedCommands(const std::string& log) {
  static const std::regex kLine(R"(^\S+ (.+?) +\((..)\) \{..:..\} - \S+ <04> \[.....\] (..) (..) .*\| .*?(..:..)(, \d+)?$)");
  std::set<std::string> refused;
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line))
    if (std::regex_match(line, m, kLine))
      refused.insert(m[2].str() + "h " + m[1].str() + " (bytes 1-2 " + m[3].str() + " " + m[4].str() + "): " + m[5].str());
  return refused;
}

struct Model {
  const char* name;  // as run-guest.sh takes it
  const char* inquiry;
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

const Model kModels[] = {{"atapi", "QEMU     QEMU DVD-ROM     2.5+"}, {"scsi", "QEMU     QEMU CD-ROM      2.5+"}};

// A tray command with the log line of its command, and its own exit status.
std::string Tray(const std::string& args) {
  return "kelburn-cli " + args + " --log /tmp/tray.log; rc=$?; grep -e 'START STOP' -e PREVENT /tmp/tray.log; exit $rc";
}

class GuestDrives : public ::testing::TestWithParam<Model> {
 protected:
  // Boots the guest with `medium` ("none" for an empty drive) and runs `commands` in it.
  std::vector<GuestRun> Boot(const std::string& medium, const std::vector<std::string>& commands) {
    fs::path list = root / "commands";
    std::ofstream out(list);
    for (const std::string& c : commands) out << c << "\n";
    out.close();
    fs::path work = root / "guest";
    fs::create_directories(work);
    std::string script = std::string(KELBURN_SOURCE_DIR) + "/tests/guest/run-guest.sh";
    Output o = Shell(Quote(script) + " " + Quote(KELBURN_CLI) + " " + Quote(work.string()) + " " + GetParam().name +
                     " " + Quote(medium) + " " + Quote(list.string()) + " " + Quote((root / "payload").string()));
    if (o.status == kCannotRun) {
      skipped = o.text;
      return {};
    }
    EXPECT_EQ(o.status, 0) << o.text;
    std::vector<GuestRun> runs = ParseConsole((work / "console.log").string());
    EXPECT_EQ(runs.size(), commands.size()) << "the guest ran fewer commands; see " << (work / "console.log");
    runs.resize(commands.size());
    return runs;
  }

  fs::path root = TempDir("guest");
  std::string skipped;
};

// A tree with a file that spans more than one 64 KiB read, a folder, a long name with blanks.
struct SourceTree {
  explicit SourceTree(const fs::path& payload) : src(payload / "src") {
    Put(src / "big.bin", Content(200000, 1));
    Put(src / "notes.txt", "first notes\n");
    Put(src / "Folder with a long name/inner.bin", Content(70000, 2));
    Put(src / "Folder with a long name/deeper/empty.txt", "");
    fs::create_directories(payload / "changed");
    fs::copy(src, payload / "changed/src", fs::copy_options::recursive);
    Put(payload / "changed/src/notes.txt", "other notes\n");  // same size, other bytes
  }
  fs::path src;
};

TEST_P(GuestDrives, ReadsADiscThisProjectBuilt) {
  SourceTree tree(root / "payload");
  std::string image = (root / "disc.iso").string();
  CliRun built = Cli("mkiso -o " + Quote(image) + " " + Quote(tree.src.string()));
  ASSERT_EQ(built.status, 0) << built.out;
  CliRun listing = Cli("ls-disc -i " + Quote(image) + " 2>/dev/null");
  ASSERT_EQ(listing.status, 0);
  Output sums = Shell("cd " + Quote(tree.src.string()) + " && " + kChecksums);
  uint32_t blocks = uint32_t(fs::file_size(image) / 2048);

  std::vector<GuestRun> runs = Boot(image, {
      "kelburn-cli drives",
      "kelburn-cli info -d /dev/sr0 --log /tmp/info.log",
      "kelburn-cli info -d /dev/sg0",
      "kelburn-cli ls-disc -d /dev/sr0 --log /tmp/ls.log",
      "kelburn-cli ls-disc -d /dev/sg0",
      std::string("kelburn-cli extract -d /dev/sr0 /tmp/x && cd /tmp/x/src && ") + kChecksums,
      "kelburn-cli verify -d /dev/sr0 /data/src",
      "kelburn-cli verify -d /dev/sr0 /data/changed/src",
      "kelburn-cli burn -d /dev/sr0 /data/src",
      "kelburn-cli burn-iso -d /dev/sr0 /data/src/big.bin",
      "kelburn-cli erase -d /dev/sr0",
      Tray("lock -d /dev/sr0"),
      Tray("unlock -d /dev/sg0"),
      Tray("eject -d /dev/sr0"),
      Tray("load -d /dev/sg0"),
      "kelburn-cli ls-disc -d /dev/sr0",
      "cat /tmp/info.log /tmp/ls.log",
      "mount -t iso9660 -o ro /dev/sr0 /mnt && kelburn-cli erase -d /dev/sr0; rc=$?; umount /mnt; exit $rc",
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  if (runs.empty()) return;
  const GuestRun &drives = runs[0], &info = runs[1], &infoSg = runs[2], &ls = runs[3], &lsSg = runs[4],
                 &extract = runs[5], &verify = runs[6], &verifyChanged = runs[7], &burn = runs[8],
                 &burnIso = runs[9], &erase = runs[10], &lsAgain = runs[15], &logs = runs[16], &mounted = runs[17];

  EXPECT_EQ(drives.status, 0) << drives.err;
  EXPECT_NE(drives.out.find(std::string(",/dev/sr0: ") + GetParam().inquiry), std::string::npos) << drives.out;

  for (const GuestRun* r : {&info, &infoSg}) {
    SCOPED_TRACE(r->command);
    EXPECT_EQ(r->status, 0) << r->err;
    for (std::string line : {std::string("Device is ready and media is present: yes"), std::string("Disc in drive: CDROM"),
                             "Total blocks: " + std::to_string(blocks),
                             std::string("DISC Writable: no"), std::string("CDR : Read yes, Write no"),
                             std::string("CDRW: Read yes, Write no"), std::string("DVDR: Read yes, Write no")})
      EXPECT_NE(r->out.find(line + "\n"), std::string::npos) << line << "\n" << r->out;
    EXPECT_EQ(r->out.find("Total Size: 0.00 MB"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("Device Max Read Speed: 0 KB/s"), std::string::npos) << r->out;
  }

  for (const GuestRun* r : {&ls, &lsSg, &lsAgain}) {
    EXPECT_EQ(r->status, 0) << r->command << "\n" << r->err;
    EXPECT_EQ(r->out, listing.out) << r->command;
  }
  EXPECT_NE(listing.out.find("/src/Folder with a long name/deeper/empty.txt\n"), std::string::npos) << listing.out;

  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(extract.out, sums.text);

  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("OK      /src/Folder with a long name/inner.bin\n"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("verified: every file matches\n"), std::string::npos) << verify.out;
  EXPECT_EQ(verifyChanged.status, 1);
  EXPECT_NE(verifyChanged.out.find("FAILED  /src/notes.txt: its contents differ\n"), std::string::npos) << verifyChanged.out;
  EXPECT_NE(verifyChanged.out.find("OK      /src/big.bin\n"), std::string::npos) << verifyChanged.out;

  // A read-only drive: nothing is recorded, and the user is told why.
  for (const GuestRun* r : {&burn, &burnIso}) {
    EXPECT_EQ(r->status, 1) << r->command;
    EXPECT_NE(r->err.find("there is no writable medium in the drive; nothing was written"), std::string::npos) << r->err;
  }
  EXPECT_EQ(erase.status, 1);
  EXPECT_NE(erase.err.find("erase: the medium could not be erased"), std::string::npos) << erase.err;
  // A mounted disc is the system's: the kernel refuses the exclusive open an erase holds the drive
  // with, so the erase sends nothing.
  EXPECT_EQ(mounted.status, 1) << mounted.out << mounted.err;
  EXPECT_NE(mounted.err.find("erase: the medium could not be erased (/dev/sr0 is in use by another program)"),
            std::string::npos)
      << mounted.out << mounted.err;

  // The tray commands report what the drive answered (both models take all four; the kernel lifts
  // a lock when the last user of /dev/sr0 closes it, so each runs on a tray the drive may move).
  for (size_t i = 11; i < 15; ++i) {
    const GuestRun& r = runs[i];
    std::string logged = r.out.find(" <01> ") != std::string::npos ? "accepted" : "refused";
    EXPECT_EQ(logged, r.status == 0 ? "accepted" : "refused") << r.command << "\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.out << r.err;
  }

  // What this drive model refuses, as the tgt peer test lists tgt's.
  std::string refused;
  for (const std::string& r : RefusedCommands(logs.out)) refused += "\n  " + r;
  std::printf("QEMU %s drive refused:%s\n", GetParam().name, refused.c_str());
  EXPECT_NE(refused.find("READ TRACK INFORMATION"), std::string::npos) << refused;
}

TEST_P(GuestDrives, AnEmptyDriveSaysSo) {
  SourceTree tree(root / "payload");
  std::vector<GuestRun> runs = Boot("none", {
      "kelburn-cli drives",
      "kelburn-cli info -d /dev/sr0",
      "kelburn-cli ls-disc -d /dev/sr0",
      "kelburn-cli extract -d /dev/sg0 /tmp/x",
      "kelburn-cli verify -d /dev/sr0 /data/src",
      "kelburn-cli burn -d /dev/sr0 /data/src",
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  if (runs.empty()) return;
  EXPECT_NE(runs[0].out.find(GetParam().inquiry), std::string::npos) << runs[0].out;
  EXPECT_NE(runs[1].out.find("Device is ready and media is present: no\n"), std::string::npos) << runs[1].out;
  const struct {
    size_t run;
    const char* message;
  } expected[] = {
      {1, "info: there is no medium in the drive"},
      {2, "ls-disc: there is no medium in the drive"},
      {3, "extract: there is no medium in the drive"},
      {4, "verify: there is no medium in the drive"},
      {5, "burn: there is no writable medium in the drive; nothing was written"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(runs[e.run].status, 1) << runs[e.run].command;
    EXPECT_NE(runs[e.run].err.find(e.message), std::string::npos) << runs[e.run].command << "\n" << runs[e.run].err;
    EXPECT_TRUE(runs[e.run].out.find("/src/") == std::string::npos) << runs[e.run].out;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, GuestDrives, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kel::test
