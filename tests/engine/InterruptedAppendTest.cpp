// Appends that other tools' discs and failed runs must survive, through kelburn-cli on the virtual
// recorder: a disc made by genisoimage keeps every file when appended to; an append interrupted at
// any point (a write error, the drive gone, the medium taken out, the program killed) leaves every
// earlier file whole for xorriso, 7z and extract, and the next recording works; a failed recording
// on a write-once medium leaves an open session that info shows and the next recording closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "DriveTestSupport.h"
#include "ReaderSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

Output Cli(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " " + args); }

using testutil::Pattern;
using testutil::WriteFile;

// Whether `out` holds the tree `source`: the same files with the same bytes, nothing more.
bool SameTree(const fs::path& source, const fs::path& out) {
  if (!fs::is_directory(out)) return false;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    ++files;
    if (!SameFiles(e.path(), out / fs::relative(e.path(), source))) return false;
  }
  size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) found += e.is_regular_file() ? 1 : 0;
  return found == files;
}

// What a reader extracted into `out` at its root: each folder of `whole` as its source holds it,
// each of `maybe` either so or not at all, nothing else.
void ExpectTrees(const fs::path& sources, const fs::path& out, const std::vector<std::string>& whole,
                 const std::vector<std::string>& maybe, const std::string& reader) {
  for (const std::string& s : whole) EXPECT_TRUE(SameTree(sources / s, out / s)) << reader << ": /" << s;
  for (const std::string& s : maybe)
    if (fs::exists(out / s)) {
      EXPECT_TRUE(SameTree(sources / s, out / s)) << reader << ": /" << s << " is there, but not whole";
    }
  for (const auto& e : fs::directory_iterator(out)) {
    std::string name = e.path().filename().string();
    bool known = std::find(whole.begin(), whole.end(), name) != whole.end() ||
                 std::find(maybe.begin(), maybe.end(), name) != maybe.end();
    EXPECT_TRUE(known) << reader << " shows an unknown /" << name;
  }
}

uint32_t LE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// The size of the volume whose primary descriptor is at block 16 of the disc.
uint32_t VolumeSize(const std::string& disc) { return LE32(testutil::ReadFile(disc), 16 * 2048 + 80); }

// The sessions of a sequential medium's state: whether each is closed, where it starts, the blocks
// recorded in it.
struct StateSession {
  bool closed;
  uint32_t start, recorded, tracks;
};

std::vector<StateSession> Sessions(const std::string& disc) {
  std::istringstream state(testutil::ReadFile(disc + ".state"));
  std::vector<StateSession> sessions;
  static const std::regex session("session (open|closed)"), track("track (\\d+) \\d+ (\\d+) .*");
  std::smatch m;
  for (std::string line; std::getline(state, line);) {
    if (std::regex_match(line, m, session)) {
      sessions.push_back({m[1] == "closed", 0, 0, 0});
    } else if (std::regex_match(line, m, track) && !sessions.empty()) {
      StateSession& s = sessions.back();
      if (s.tracks++ == 0) s.start = uint32_t(std::stoul(m[1]));
      s.recorded += uint32_t(std::stoul(m[2]));
    }
  }
  return sessions;
}

// Where the last closed session starts: what readers of a sequential medium look at.
uint32_t LastClosedSession(const std::string& disc) {
  uint32_t start = 0;
  for (const StateSession& s : Sessions(disc))
    if (s.closed) start = s.start;
  return start;
}

void CopyMedium(const std::string& from, const std::string& to) {
  ASSERT_EQ(Shell("cp --sparse=always " + Quote(from) + " " + Quote(to) + " && cp " + Quote(from + ".state") + " " +
                  Quote(to + ".state"))
                .status,
            0);
}

struct Medium {
  const char* kind;
  bool overwritable;  // one volume grown in place; readers look at its block 16
};

const Medium kMedia[] = {{"dvd+rw", true}, {"bd-re", true},  {"dvd-ram", true},  {"dvd-rw-ro", true},
                         {"dvd-rw", true},  {"cd-r", false}, {"cd-rw", false},   {"dvd-r", false},
                         {"dvd+r", false},  {"bd-r", false}, {"dvd+r-dl", false}};

std::string Drive(const Medium& m, const std::string& disc, const std::string& fault = "") {
  return Quote("virtual:" + std::string(m.kind) + ":" + disc + (fault.empty() ? "" : "?fault=" + fault));
}

// Three small trees: the first session's, the interrupted append's, the next recording's.
const fs::path& Sources() {
  static const fs::path dir = [] {
    fs::path d = TempDir("interrupted-src");
    WriteFile(d / "s1/a.txt", Pattern(3000, 1));
    WriteFile(d / "s1/sub/b.bin", Pattern(70000, 2));
    WriteFile(d / "s2/c.txt", Pattern(5000, 3));
    WriteFile(d / "s2/sub/d.bin", Pattern(90000, 4));
    WriteFile(d / "s3/e.txt", Pattern(2000, 5));
    return d;
  }();
  return dir;
}

std::string Source(const std::string& name) { return Quote((Sources() / name).string()); }

// Each case works in a folder of its own.
template <class Param>
class InFolder : public ::testing::TestWithParam<Param> {
 protected:
  std::string dir = TempDir("append");
};

// ---- A disc made by genisoimage -----------------------------------------------------------------

class ForeignDisc : public InFolder<Medium> {};

// genisoimage puts the files of a small tree from block 24 on, right behind its path tables and
// root folder: the new descriptors go to blocks 16 to 18 only, over the old ones, and each old file
// stays where it was. A new set that needs more blocks (the UDF bridge's recognition sequence) may
// go over the path tables, which nothing names once the old descriptors are replaced; the anchor at
// block 256 may not go over a file's data, and such an append is refused before anything changes.
TEST_P(ForeignDisc, GenisoimageFilesStayWholeWhenTheDiscIsAppendedTo) {
  SKIP_WITHOUT_LINUX_READERS();
  const Medium& m = GetParam();
  fs::path src = dir + "/src";
  for (int i = 1; i <= 5; ++i) WriteFile(src / "old" / ("f" + std::to_string(i) + ".txt"), Pattern(3000, unsigned(10 + i)));
  WriteFile(src / "new.txt", "new\n");
  std::string image = dir + "/g.iso", disc = dir + "/disc.img";
  ASSERT_EQ(Shell("genisoimage -quiet -o " + Quote(image) + " " + Quote((src / "old").string())).status, 0);
  ASSERT_EQ(Cli("burn-iso -d " + Drive(m, disc) + " " + Quote(image)).status, 0);

  Output appended = Cli("burn -d " + Drive(m, disc) + " --append --verify " + Quote((src / "new.txt").string()));
  ASSERT_EQ(appended.status, 0) << appended.text;
  EXPECT_NE(appended.text.find("verified: every file matches"), std::string::npos) << appended.text;
  Output wider = Cli("burn -d " + Drive(m, disc) + " --append --udf --iso1999 " + Quote((src / "new.txt").string()));
  ASSERT_EQ(wider.status, 0) << wider.text;

  // genisoimage gave the files ISO 9660 names only, which the appended sessions keep.
  auto expectOldFiles = [&](const fs::path& out, const std::string& reader) {
    for (int i = 1; i <= 5; ++i) {
      std::string file = "F" + std::to_string(i) + ".TXT";
      EXPECT_TRUE(SameFiles(src / "old" / ("f" + std::to_string(i) + ".txt"), out / file)) << reader << " " << file;
    }
    EXPECT_EQ(testutil::ReadFile(out / "new.txt"), "new\n") << reader;
  };
  fs::path byXorriso = dir + "/x", by7z = dir + "/z", byExtract = dir + "/e";
  ASSERT_EQ(Shell("xorriso -indev " + Quote(disc) + " -osirrox on -extract / " + Quote(byXorriso.string())).status, 0);
  ASSERT_EQ(Shell("7z x -y -o" + Quote(by7z.string()) + " " + Quote(disc)).status, 0);
  ASSERT_EQ(Cli("extract -d " + Drive(m, disc) + " " + Quote(byExtract.string())).status, 0);
  expectOldFiles(byXorriso, "xorriso");
  expectOldFiles(by7z, "7z");
  expectOldFiles(byExtract, "extract");

  // A file over block 256: the anchor of a UDF bridge cannot go there.
  std::string large = dir + "/large.iso", other = dir + "/other.img";
  WriteFile(src / "large/big.bin", Pattern(1500000, 7));
  ASSERT_EQ(Shell("genisoimage -quiet -o " + Quote(large) + " " + Quote((src / "large").string())).status, 0);
  ASSERT_EQ(Cli("burn-iso -d " + Drive(m, other) + " " + Quote(large)).status, 0);
  std::string before = testutil::ReadFile(other);
  Output refused = Cli("burn -d " + Drive(m, other) + " --append --udf " + Quote((src / "new.txt").string()));
  EXPECT_EQ(refused.status, 1) << refused.text;
  EXPECT_NE(refused.text.find("burn: the new volume's descriptors go to blocks 16 to 21 and 256 of the disc, but block "
                              "256 holds data of the file /BIG.BIN of the earlier volume; nothing was written\n"),
            std::string::npos)
      << refused.text;
  EXPECT_TRUE(testutil::ReadFile(other) == before);
}

std::string KindName(const Medium& m) {
  std::string name = m.kind;
  for (char& c : name) c = c == '-' ? '_' : c == '+' ? 'P' : c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Overwritable, ForeignDisc, ::testing::ValuesIn(kMedia, kMedia + 4),
                         [](const auto& info) { return KindName(info.param); });

// ---- Interrupted appends ---------------------------------------------------------------------------

enum class Position { First, Middle, Last, Closing };

struct Interruption {
  Medium medium;
  const char* fault;  // write-error, gone, removed or killed
  Position at;
};

std::vector<Interruption> Interruptions() {
  std::vector<Interruption> all;
  for (const Medium& m : kMedia)
    for (const char* fault : {"write-error", "gone", "removed", "killed"})
      for (Position at : {Position::First, Position::Middle, Position::Last, Position::Closing})
        // Closing a session writes no block, so no write fails there.
        if (!(at == Position::Closing && !m.overwritable && std::string(fault) == "write-error"))
          all.push_back({m, fault, at});
  return all;
}

// The first session of each medium, made once, and where a second one goes.
struct FirstSession {
  std::string disc;
  uint32_t start = 0, blocks = 0;  // of the append
};

const FirstSession& FirstSessionOn(const Medium& m) {
  static std::map<std::string, FirstSession> made;
  FirstSession& f = made[m.kind];
  if (!f.disc.empty()) return f;
  std::string dir = TempDir(std::string("first-") + m.kind);
  f.disc = dir + "/disc.img";
  EXPECT_EQ(Cli("burn -d " + Drive(m, f.disc) + " " + Source("s1")).status, 0);
  // The append runs once without a fault, so that its blocks are known.
  std::string probe = dir + "/probe.img";
  CopyMedium(f.disc, probe);
  EXPECT_EQ(Cli("burn -d " + Drive(m, probe) + " --append " + Source("s2")).status, 0);
  if (m.overwritable) {
    f.start = VolumeSize(f.disc);
    f.blocks = VolumeSize(probe) - f.start;
  } else {
    StateSession appended = Sessions(probe).back();
    f.start = appended.start;
    f.blocks = appended.recorded;
  }
  return f;
}

std::string FaultAt(const Interruption& c, const FirstSession& f) {
  switch (c.at) {
    case Position::First: return std::string(c.fault) + "@" + std::to_string(f.start);
    case Position::Middle: return std::string(c.fault) + "@" + std::to_string(f.start + f.blocks / 2);
    case Position::Last: return std::string(c.fault) + "@" + std::to_string(f.start + f.blocks - 1);
    case Position::Closing: break;
  }
  // On an overwritable medium the append is closed by its descriptors at block 16, written last;
  // a session of another medium by the close commands.
  return std::string(c.fault) + (c.medium.overwritable ? "@16" : "@close");
}

// What every reader finds on the disc: `whole` complete, `maybe` complete or not at all. Readers
// look at block 16 of an overwritable medium, at the last closed session of another.
void ExpectReaders(const Medium& m, const std::string& disc, const std::string& dir, const std::vector<std::string>& whole,
                   const std::vector<std::string>& maybe) {
  static int n = 0;
  std::string out = dir + "/read" + std::to_string(++n);
  uint32_t session = m.overwritable ? 0 : LastClosedSession(disc);
  // 7z knows no sessions: it reads a copy with the session's descriptors at block 16.
  std::string view = disc;
  if (session > 0) {
    view = out + ".view";
    CopyMedium(disc, view);
    ASSERT_EQ(Shell("dd status=none conv=notrunc bs=2048 count=16 seek=16 skip=" + std::to_string(session + 16) +
                    " if=" + Quote(disc) + " of=" + Quote(view))
                  .status,
              0);
  }
  Output x = Shell("xorriso -abort_on FAILURE -indev " + Quote(disc) + " -load sbsector " + std::to_string(session) +
                   " -osirrox on -extract / " + Quote(out + "/xorriso"));
  ASSERT_EQ(x.status, 0) << x.text;
  ExpectTrees(Sources(), out + "/xorriso", whole, maybe, "xorriso");
  Output z = Shell("7z x -y -o" + Quote(out + "/7z") + " " + Quote(view));
  ASSERT_EQ(z.status, 0) << z.text;
  ExpectTrees(Sources(), out + "/7z", whole, maybe, "7z");
  Output e = Cli("extract -d " + Drive(m, disc) + " " + Quote(out + "/extract"));
  ASSERT_EQ(e.status, 0) << e.text;
  ExpectTrees(Sources(), out + "/extract", whole, maybe, "extract");
}

class InterruptedAppend : public InFolder<Interruption> {};

// Whatever stops an append, the disc shows the volume it showed before (or, once the new one was
// made visible, the new one whole): nothing that points at blocks never written. The next
// recording goes behind what the interrupted one left.
TEST_P(InterruptedAppend, LeavesEveryEarlierFileWholeAndTheNextRecordingWorks) {
  SKIP_WITHOUT_LINUX_READERS();
  const Interruption& c = GetParam();
  const Medium& m = c.medium;
  const FirstSession& first = FirstSessionOn(m);
  ASSERT_GT(first.blocks, 0u);
  std::string disc = dir + "/disc.img";
  CopyMedium(first.disc, disc);

  std::string fault = FaultAt(c, first);
  Output interrupted = Cli("burn -d " + Drive(m, disc, fault) + " --append " + Source("s2"));
  EXPECT_NE(interrupted.status, 0) << fault << "\n" << interrupted.text;

  Output info = Cli("info -d " + Drive(m, disc));
  EXPECT_NE(info.text.find("Sessions: 1\n"), std::string::npos) << info.text;
  bool open = testutil::ReadFile(disc + ".state").find("session open") != std::string::npos;
  std::string openLine = "Open session: 2, from block " + std::to_string(first.start) + ", ";
  EXPECT_EQ(info.text.find(openLine) != std::string::npos, open) << info.text;
  ExpectReaders(m, disc, dir, {"s1"}, {"s2"});

  Output next = Cli("burn -d " + Drive(m, disc) + " --append --verify " + Source("s3"));
  ASSERT_EQ(next.status, 0) << next.text;
  EXPECT_NE(next.text.find("verified: every file matches"), std::string::npos) << next.text;
  ExpectReaders(m, disc, dir, {"s1", "s3"}, {"s2"});
}

const char* PositionName(Position p) {
  return p == Position::First ? "first" : p == Position::Middle ? "middle" : p == Position::Last ? "last" : "closing";
}

INSTANTIATE_TEST_SUITE_P(Matrix, InterruptedAppend, ::testing::ValuesIn(Interruptions()), [](const auto& info) {
  std::string fault = info.param.fault;
  for (char& ch : fault)
    if (ch == '-') ch = '_';
  return KindName(info.param.medium) + "_" + fault + "_" + PositionName(info.param.at);
});

// ---- A failed first recording on a write-once medium ---------------------------------------------

class FailedRecording : public InFolder<Medium> {};

// The drive vanishes halfway: the session holds 96 blocks and stays open. info shows it; the next
// recording closes it and records behind it, where readers find the new files.
TEST_P(FailedRecording, LeavesAnOpenSessionThatInfoShowsAndTheNextRecordingCloses) {
  SKIP_WITHOUT_LINUX_READERS();
  const Medium& m = GetParam();
  std::string disc = dir + "/disc.img";
  Output failed = Cli("burn -d " + Drive(m, disc, "gone@100") + " " + Source("s2"));
  EXPECT_EQ(failed.status, 1) << failed.text;
  Output info = Cli("info -d " + Drive(m, disc));
  EXPECT_NE(info.text.find("Sessions: 0\nOpen session: 1, from block 0, 96 blocks recorded"), std::string::npos)
      << info.text;

  Output next = Cli("burn -d " + Drive(m, disc) + " --verify " + Source("s3"));
  ASSERT_EQ(next.status, 0) << next.text;
  info = Cli("info -d " + Drive(m, disc));
  EXPECT_NE(info.text.find("Sessions: 2\nMax write"), std::string::npos) << info.text;
  ExpectReaders(m, disc, dir, {"s3"}, {});
}

INSTANTIATE_TEST_SUITE_P(WriteOnce, FailedRecording, ::testing::ValuesIn(kMedia + 5, kMedia + 11),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace kel::test
