// The real karvodos.exe on an emulated PC with a small DOS: what FreeDOS in
// QEMU cannot show (exact registers at the interrupt chains, the memory
// and vectors after an unload, refusals, USB, the companion handshake).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "core/heap.h"
#include "dos_machine.h"
#include "support.h"

namespace {

using kdemu::CallResult;
using kdemu::DosMachine;
using kdemu::Regs;
using kdemu::RunResult;

const std::string kExe = KARVODOS_EXE;
constexpr uint16_t kDos = DosMachine::kDosSegment;
// The answer word is the request with its two bytes swapped. Both travel in CX of int 2Fh
// AX=1100h.
constexpr uint16_t kHandshakeRequest = 0x4C4E;
constexpr uint16_t kHandshakeAnswer = 0x4E4C;
const char kBanner[] = "NTFS Filesystem Driver for DR-DOS. Version 1.200 .\n\n Usage: karvodos.exe [-u]\n\n";

// Put together byte by byte, so p needs no alignment: the bytes 20 F8 give 0xF820.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (uint32_t(Le16(p + 2)) << 16); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

// A symbol's value from the linker's map.
uint32_t MapSymbol(const std::string& name) {
  std::ifstream in(KARVODOS_MAP);
  std::string line;
  while (std::getline(in, line)) {
    // The scan widths leave room for the terminating zero of each buffer. A name is matched
    // against the second word of the line alone, so it must contain no blanks, and the first word
    // must start with the digit 0 to count as a value, which skips headings.
    char value[64], symbol[256];
    if (sscanf(line.c_str(), " %63s %255s", value, symbol) == 2 && name == symbol && value[0] == '0')
      return uint32_t(std::stoul(value, nullptr, 16));
  }
  // ADD_FAILURE does not stop the test: the caller goes on with offset 0, but the test is already
  // marked as failed.
  ADD_FAILURE() << name << " not in the map";
  return 0;
}

// The driver's data segment: after its PSP and code (the header's SS).
uint16_t DataSegment(uint16_t psp) {
  std::ifstream in(kExe, std::ios::binary);
  uint8_t h[0x20];
  in.read(reinterpret_cast<char*>(h), sizeof h);
  // Offset 0Eh of an EXE header holds SS relative to the load image, and the image starts 10h
  // paragraphs after the PSP. With a PSP at 0x1000 and SS 0x0200 the data segment is 0x1210.
  return uint16_t(psp + 0x10 + Le16(h + 0x0E));
}

// One found entry of the find block: "NAME.EXT", attribute, size.
struct Found {
  std::string name;
  uint8_t attribute;
  uint32_t size;
};

Found FoundEntry(DosMachine& m) {
  // A 32-byte directory entry starts at offset 15h of the find block, after the search state: name
  // at 15h, extension at 1Dh, attribute at 20h (entry + 0Bh) and size at 31h (entry + 1Ch).
  const uint8_t* b = m.Memory(kDos, DosMachine::kFind);
  std::string base(reinterpret_cast<const char*>(b + 0x15), 8), ext(reinterpret_cast<const char*>(b + 0x1D), 3);
  // For a field of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // string is erased. An empty extension then leaves out the dot: "SUB", but "README.TXT".
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  return Found{ext.empty() ? base : base + "." + ext, b[0x20], Le32(b + 0x31)};
}

// The registers not set here are zero. DS and ES both hold the DOS segment, so a caller only has
// to put an offset in DI to hand over an SFT or a CDS entry.
Regs Call(uint16_t ax) {
  Regs r;
  r.ax = ax;
  r.ds = kDos;
  r.es = kDos;
  return r;
}

// Makes the calls DOS would make to a redirector, including the DOS data that must be in place
// before each one. It keeps only a reference, so the machine must outlive it.
struct Redirector {
  DosMachine& m;

  CallResult FindFirst(const std::string& path, uint8_t attributes) {
    // The path and the search attribute are not passed in registers: the driver takes them from
    // the SDA, so both must be stored before the call.
    m.SetRequestPath(path);
    m.Memory(kDos, DosMachine::kSda + 0x24D)[0] = attributes;
    CallResult r = m.Int2F(Call(0x111B));
    // DOS keeps the search attribute in the find block for find-next.
    m.Memory(kDos, DosMachine::kFind)[0x0C] = attributes;
    return r;
  }
  std::vector<Found> List(const std::string& path, uint8_t attributes = 0x16) {
    std::vector<Found> out;
    // Find-next gets no path; it goes on from the state in the find block. Each entry is therefore
    // copied out before the next call overwrites it. Any error ends the list, so a failed
    // find-first gives an empty one. The default attribute 16h asks for hidden and system files
    // and directories too.
    for (CallResult r = FindFirst(path, attributes); !r.carry; r = m.Int2F(Call(0x111C)))
      out.push_back(FoundEntry(m));
    return out;
  }
  // Slot 1 is at 0x1000 + 0x40 = 0x1040. Slots 0 to 63 fit before the find block at 0x2000.
  uint8_t* Sft(int i) { return m.Memory(kDos, uint16_t(DosMachine::kSft + i * DosMachine::kSftBytes)); }
  CallResult Open(const std::string& path, int sft) {
    m.SetRequestPath(path);
    // Clearing the slot makes sure that what a test reads there afterwards was put there by this
    // open. The word at offset 0 is the handle count; it starts at 1, so a single close is the
    // last one.
    std::memset(Sft(sft), 0, DosMachine::kSftBytes);
    Put16(Sft(sft), 1);
    Regs r = Call(0x1116);
    r.di = uint16_t(DosMachine::kSft + sft * DosMachine::kSftBytes);
    return m.Int2F(r, 0x0040);  // the open mode, on the stack
  }
  // CX and DX depend on the function: a read (1108h) takes its byte count in CX, a seek from the
  // end (1121h) its distance in CX:DX.
  CallResult SftCall(uint16_t ax, int sft, uint16_t cx = 0, uint16_t dx = 0) {
    Regs r = Call(ax);
    r.di = uint16_t(DosMachine::kSft + sft * DosMachine::kSftBytes);
    r.cx = cx;
    r.dx = dx;
    return m.Int2F(r);
  }
  // Reads the whole file in pieces of the given sizes, in turn, into a
  // buffer of another segment than the driver's.
  std::vector<uint8_t> ReadAll(int sft, const std::vector<uint16_t>& sizes) {
    // Offsets 0Ch and 0Eh of the SDA hold the transfer address, offset first and then segment.
    // Reads deliver their data there, not to an address in registers.
    Put16(m.Memory(kDos, DosMachine::kSda + 0x0C), 0x0000);
    Put16(m.Memory(kDos, DosMachine::kSda + 0x0E), DosMachine::kReadSegment);
    std::vector<uint8_t> out;
    // The file position lives in the SFT, so each read starts where the last one ended, and the
    // loop runs until a read returns no bytes. The list of sizes must not be empty, because the
    // index is taken modulo its length.
    for (size_t i = 0;; ++i) {
      uint16_t n = sizes[i % sizes.size()];
      CallResult r = SftCall(0x1108, sft, n);
      EXPECT_FALSE(r.carry);
      // The expectation above does not leave the loop, so a failing read must end it here.
      if (r.carry || r.regs.cx == 0) break;
      EXPECT_LE(r.regs.cx, n);
      // Each read fills the same buffer from offset 0, so the bytes are saved before the next one.
      // Only the returned count is valid: the last piece of a file may be shorter than asked.
      const uint8_t* data = m.Memory(DosMachine::kReadSegment, 0);
      out.insert(out.end(), data, data + r.regs.cx);
    }
    return out;
  }
};

std::string Fixture(const std::string& name) { return kdtest::FixturePath(name); }

// A machine on which the program has already run with an empty command tail. The constructor does
// not judge the result; a test checks install.resident before it relies on the driver.
struct Installed {
  explicit Installed(const std::string& disk = "mbr.img", uint16_t sectorSize = 512) {
    m.AttachDisk(Fixture(disk), sectorSize);
    install = m.Run(kExe, "");
  }
  // The member order matters: rd binds to m, so m must be constructed first.
  DosMachine m;
  RunResult install;
  Redirector rd{m};
};

TEST(EmulatedDos, InstallsResidentWithTheSizeRule) {
  Installed d;
  ASSERT_TRUE(d.install.resident) << d.install.output;
  EXPECT_EQ(d.install.output, std::string(kBanner) +
                                  "Partition D:\\ installed\nPartition E:\\ installed\nPartition F:\\ installed\n"
                                  "\nSearch for USB HDD devices...\n\nError. USB Driver not installed.\n");
  // CR LF on DOS's console.
  const auto& raw = d.m.stdoutBytes();
  // The captured output compared above has plain line feeds, so the carriage returns can only be
  // checked in the raw bytes. The - 1 drops the literal's terminating zero from the search.
  EXPECT_NE(std::search(raw.begin(), raw.end(), std::begin("installed\r\n"), std::end("installed\r\n") - 1), raw.end());
  uint16_t psp = d.m.residentPsp();
  uint16_t ds = DataSegment(psp);
  // The driver keeps everything from its PSP up to its data segment, 0xFFFE bytes of that segment
  // rounded down to paragraphs, and 16 paragraphs more. With ds - psp = 0x300: 0x3000 + 0xFFFE =
  // 0x12FFE, shifted 0x12FF, plus 16 gives 0x130F.
  EXPECT_EQ(d.install.residentParagraphs, ((uint32_t(ds - psp) * 16 + 0xFFFE) >> 4) + 16);
  uint16_t cs = uint16_t(psp + 0x10);
  EXPECT_EQ(d.m.Vector(0x2F) >> 16, cs);
  EXPECT_EQ(d.m.Vector(0x2D) >> 16, cs);
  // 0xC000 sets the network and physical bits of the CDS flags, which makes DOS send requests for
  // the drive to the redirector. G: follows the last volume of this image and must stay unused.
  for (char c : {'D', 'E', 'F'}) EXPECT_EQ(d.m.CdsFlags(c), 0xC000) << c;
  EXPECT_EQ(d.m.CdsFlags('G'), 0);
  std::printf("karvodos.exe resident: %u paragraphs (%u bytes)\n", unsigned(d.install.residentParagraphs),
              unsigned(d.install.residentParagraphs) * 16);
}

TEST(EmulatedDos, FindsReadsSeeksAndClosesAsDosAsks) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  std::string partition = kdtest::ExtractPartition(Fixture("mbr.img"), 2048, 512);
  std::set<std::string> want, got;
  for (const auto& e : kdtest::NtfsLsDos(partition, "/")) want.insert(e.name);
  for (const Found& f : d.rd.List("D:\\????????.???")) got.insert(f.name);
  // Checked in one direction only: a name the reference listing has must be found, while extra
  // names from the driver do not fail the test.
  for (const std::string& name : want) EXPECT_TRUE(got.count(name)) << name;

  ASSERT_FALSE(d.rd.Open("D:\\ODD.BIN", 0).carry);
  uint8_t* sft = d.rd.Sft(0);
  EXPECT_EQ(Le32(sft + 0x11), 123457u);
  // Bit 15 of the device word marks a remote file. The mode word at offset 02h must be 0x0020,
  // although Open passes 0x0040 on the stack, and the attribute byte must show read-only.
  EXPECT_EQ(Le16(sft + 0x05), 0x8000);
  EXPECT_EQ(Le16(sft + 0x02), 0x0020);
  EXPECT_EQ(sft[0x04] & 0x01, 0x01);
  // 1 + 511 ends exactly on a 512-byte boundary, 4097 and 3 leave it again, and 65535 is the
  // largest count CX can hold. One round takes 71147 bytes; in the second the 65535 request starts
  // at 75759 and returns only the last 47698.
  std::vector<uint8_t> bytes = d.rd.ReadAll(0, {1, 511, 4097, 3, 65535, 1000});
  EXPECT_TRUE(bytes == kdtest::NtfsCat(partition, "/ODD.BIN")) << bytes.size();
  // Seeks to 10 bytes before the end. The new position 123447 is 0x1E237, so DX returns 1 and AX
  // 0xE237. The SFT must hold it as well, since the reads that follow start from there: 7 bytes,
  // then 3, then none.
  CallResult end = d.rd.SftCall(0x1121, 0, 0, 10);
  EXPECT_FALSE(end.carry);
  EXPECT_EQ((uint32_t(end.regs.dx) << 16) | end.regs.ax, 123457u - 10);
  EXPECT_EQ(Le32(sft + 0x15), 123457u - 10);
  std::vector<uint8_t> tail = d.rd.ReadAll(0, {7});
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - 10) && tail.size() == 10);
  EXPECT_FALSE(d.rd.SftCall(0x1106, 0).carry);
  EXPECT_EQ(Le16(sft), 0) << "the last close frees the SFT";
  std::remove(partition.c_str());
}

TEST(EmulatedDos, AttributesDirectoriesLabelAndDiskSpace) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  d.m.SetRequestPath("D:\\SUB");
  CallResult a = d.m.Int2F(Call(0x110F));
  EXPECT_FALSE(a.carry);
  EXPECT_EQ(a.regs.ax & 0x11, 0x11) << "directory, and read-only as every entry";
  d.m.SetRequestPath("D:\\ODD.BIN");
  a = d.m.Int2F(Call(0x110F));
  EXPECT_FALSE(a.carry);
  // The size comes back in BX:DI: 123457 is 0x1E241, so BX is 1 and DI is 0xE241.
  EXPECT_EQ((uint32_t(a.regs.bx) << 16) | a.regs.di, 123457u);
  d.m.SetRequestPath("D:\\NOSUCH.TXT");
  EXPECT_TRUE(d.m.Int2F(Call(0x110F)).carry);

  struct Cd {
    const char* path;
    bool fails;
  };
  // A directory change must fail for a missing name, for a file and for a path ending in ".", but
  // a path ending in ".." is resolved and accepted.
  for (const Cd& c : {Cd{"D:\\SUB", false}, Cd{"D:\\", false}, Cd{"D:\\LEVEL001\\LEVEL002", false},
                      Cd{"D:\\NOSUCH", true}, Cd{"D:\\README.TXT", true}, Cd{"D:\\SUB\\.", true},
                      Cd{"D:\\LEVEL001\\LEVEL002\\..", false}}) {
    d.m.SetRequestPath(c.path);
    EXPECT_EQ(d.m.Int2F(Call(0x1105)).carry, c.fails) << c.path;
  }
  // ".." went up to LEVEL001, which holds LEVEL002 alone.
  std::vector<Found> up = d.rd.List("D:\\LEVEL001\\LEVEL002\\..\\????????.???");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].name, "LEVEL002");
  // A directory is entered for the request's path each time.
  EXPECT_EQ(d.rd.List("D:\\SUB\\????????.???").size(), 1u);

  std::vector<Found> label = d.rd.List("D:\\????????.???", 0x08);
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(label[0].name, "PRIMARY");
  // 09h is the volume label bit 08h with the read-only bit 01h.
  EXPECT_EQ(label[0].attribute, 0x09);

  Regs space = Call(0x110C);
  // CDS entries are 58h bytes long and A: has index 0, so the entry of D: is at 0x200 + 3 * 0x58 =
  // 0x308.
  space.di = uint16_t(DosMachine::kCds + 3 * 0x58);
  CallResult s = d.m.Int2F(space);
  EXPECT_FALSE(s.carry);
  // AL is the sectors per cluster, AH the media byte, BX the total clusters, CX the bytes per
  // sector and DX the free clusters. 32 * 1024 * 65535 is 2147450880 bytes, one cluster short of 2
  // GB, with nothing free.
  EXPECT_EQ(s.regs.ax, 0xF820);
  EXPECT_EQ(s.regs.bx, 0xFFFF);
  EXPECT_EQ(s.regs.cx, 0x0400);
  EXPECT_EQ(s.regs.dx, 0);
}

TEST(EmulatedDos, OtherRequestsReachThePreviousHandlerUnchanged) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  ASSERT_FALSE(d.rd.Open("D:\\README.TXT", 1).carry);
  struct Case {
    const char* what;
    uint16_t ax;
    const char* path;
  };
  for (const Case& c : {Case{"write", 0x1109, "D:\\README.TXT"}, Case{"delete", 0x1113, "D:\\README.TXT"},
                        Case{"make directory", 0x1103, "D:\\NEW"}, Case{"rename", 0x1111, "D:\\README.TXT"},
                        Case{"find first on another drive", 0x111B, "G:\\????????.???"},
                        Case{"open on another drive", 0x1116, "C:\\FILE.TXT"},
                        Case{"unknown subfunction", 0x11F0, "D:\\README.TXT"},
                        Case{"not a redirector call", 0x1680, "D:\\README.TXT"}}) {
    d.m.SetRequestPath(c.path);
    Regs r = Call(c.ax);
    // A different value in each register, so that a changed or swapped one shows in the
    // comparison. DI points to the SFT opened above on D:, so the write is passed on even though
    // the file belongs to the driver.
    r.bx = 0x1234;
    r.cx = 0x5678;
    r.dx = 0x9ABC;
    r.si = 0xDEF0;
    r.di = uint16_t(DosMachine::kSft + DosMachine::kSftBytes);
    r.bp = 0x4321;
    CallResult got = d.m.Int2F(r);
    EXPECT_TRUE(got.passedOn) << c.what;
    EXPECT_TRUE(got.passedRegs == r) << c.what;
  }
}

TEST(EmulatedDos, AmisFunctions) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  uint8_t number = 0;
  // A number nobody answers runs through to the stub at the end of the chain and counts as passed
  // on. The first call that does not get there has found the driver.
  for (unsigned n = 1; n <= 255 && !number; ++n) {
    CallResult r = d.m.Int(0x2D, Call(uint16_t(n << 8)));
    if (!r.passedOn) number = uint8_t(n);
  }
  ASSERT_EQ(number, 1) << "the lowest free multiplex number";
  // The registers carry distinct values, so the checks can tell an answer from a register left
  // alone. CX is a parameter because function 02h looks at it.
  auto amis = [&](uint8_t al, uint16_t cx = 0x1111) {
    Regs r = Call(uint16_t(number << 8 | al));
    r.bx = 0x2222;
    r.cx = cx;
    r.dx = 0x3333;
    r.si = 0x4444;
    r.di = 0x5555;
    return d.m.Int(0x2D, r);
  };
  CallResult check = amis(0x00);
  EXPECT_EQ(check.regs.ax & 0xFF, 0xFF);
  EXPECT_EQ(check.regs.cx, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.m.Memory(check.regs.dx, check.regs.di)), "VEDAREV");
  CallResult hooks = amis(0x04);
  EXPECT_EQ(hooks.regs.ax & 0xFF, 0x04);
  // The hook list has three bytes for each interrupt: its number, then the handler's offset in the
  // segment returned in DX. The entry for 2Dh comes last and ends the list.
  const uint8_t* list = d.m.Memory(hooks.regs.dx, hooks.regs.bx);
  EXPECT_EQ(list[0], 0x2F);
  EXPECT_EQ((uint32_t(hooks.regs.dx) << 16) | Le16(list + 1), d.m.Vector(0x2F));
  EXPECT_EQ(list[3], 0x2D);
  EXPECT_EQ((uint32_t(hooks.regs.dx) << 16) | Le16(list + 4), d.m.Vector(0x2D));
  CallResult ten = amis(0x10);
  EXPECT_EQ(ten.regs.ax, 0x0110);
  EXPECT_EQ(ten.regs.si, 0x4444);
  EXPECT_EQ(amis(0x05).regs.ax, uint16_t(number << 8));
  CallResult guarded = amis(0x02, 0x1234);
  EXPECT_EQ(guarded.regs.ax & 0xFF, 0) << "without the guard nothing is done";
  EXPECT_EQ(guarded.regs.cx, 0x1234);
  EXPECT_EQ(guarded.regs.di, 0x5555);
  EXPECT_EQ(d.m.CdsFlags('D'), 0xC000);
  Regs other = Call(0x7700);
  other.cx = 0xABCD;
  CallResult chained = d.m.Int(0x2D, other);
  EXPECT_TRUE(chained.passedOn);
  EXPECT_TRUE(chained.passedRegs == other);
}

TEST(EmulatedDos, CompanionHandshakeFromEitherSide) {
  DosMachine m;
  m.AttachDisk(Fixture("mbr.img"), 512);
  m.EnableCompanion(0x5151);
  ASSERT_TRUE(m.Run(kExe, "").resident);
  auto handshake = std::find_if(m.chainCalls().begin(), m.chainCalls().end(), [](const kdemu::ChainCall& c) {
    return c.interrupt == 0x2F && c.regs.ax == 0x1100 && c.regs.cx == kHandshakeRequest;
  });
  // The companion was enabled before the program ran, so the installation's own request was
  // answered. Had nobody taken it, it would be among the recorded calls.
  EXPECT_EQ(handshake, m.chainCalls().end()) << "the companion answered, the chain did not see it";
  // A companion loaded after the driver links itself.
  Regs r = Call(0x1100);
  r.cx = kHandshakeRequest;
  // DX:BX lies in the machine's stub segment, where it can record the driver's calls. The word in
  // SI is the one the driver must hand back as words[6].
  r.dx = 0xF000;
  r.bx = 0x0310;
  r.si = 0x7777;
  CallResult got = m.Int2F(r);
  EXPECT_FALSE(got.passedOn);
  EXPECT_FALSE(got.carry);
  EXPECT_EQ(got.regs.ax, 0x00FF);
  EXPECT_EQ(got.regs.cx, kHandshakeAnswer);

  // Opening a file with a long name tells the companion both names, with
  // the word it gave; a name that is short already tells it nothing.
  Redirector rd{m};
  ASSERT_FALSE(rd.Open("D:\\README.TXT", 0).carry);
  EXPECT_TRUE(m.companionCalls().empty());
  ASSERT_FALSE(rd.Open("D:\\LONGFI~1.TXT", 1).carry);
  ASSERT_EQ(m.companionCalls().size(), 1u);
  const kdemu::CompanionCall& open = m.companionCalls()[0];
  EXPECT_EQ(open.longName, u"Long File Name.txt");
  // 18 is the number of characters in the long name, without a terminating zero.
  EXPECT_EQ(open.words[2], 18);
  EXPECT_EQ(open.shortName, "LONGFI~1TXT");
  EXPECT_EQ(open.words[5], 12);
  EXPECT_EQ(open.words[6], 0x7777) << "the word of the companion linked last";
  EXPECT_EQ(open.words[7], 0);
  // Attributes of a directory: flag 1, and nothing is opened.
  m.SetRequestPath("D:\\LONGFO~1");
  EXPECT_FALSE(m.Int2F(Call(0x110F)).carry);
  ASSERT_EQ(m.companionCalls().size(), 2u);
  EXPECT_EQ(m.companionCalls()[1].longName, u"Long Folder Name");
  EXPECT_EQ(m.companionCalls()[1].words[7], 1);
}

TEST(EmulatedDos, SecondStartAndUnloadWithoutCopy) {
  {
    Installed d;
    ASSERT_TRUE(d.install.resident);
    RunResult second = d.m.Run(kExe, "");
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_EQ(second.output, std::string(kBanner) + "\nDriver has already installed, exiting...\n");
    // The switch is case-sensitive: -U is taken as another start, which ends with code 2 because
    // the driver is already resident.
    RunResult upper = d.m.Run(kExe, "-U");
    EXPECT_EQ(upper.exitCode, 2) << "-U is not the unload switch";
  }
  DosMachine m;
  m.AttachDisk(Fixture("mbr.img"), 512);
  // The unload switch is recognised after another word too. With no resident copy this is still a
  // normal end, with code 0 and no banner.
  RunResult none = m.Run(kExe, "x -u");
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.output, "Driver not loaded. Exiting ...\n");
}

TEST(EmulatedDos, RefusalsChangeNoVector) {
  struct Case {
    const char* what;
    bool disk;
    bool allTaken;
    int code;
    const char* text;
  };
  for (const Case& c : {Case{"no volumes", false, false, 2, "\nNo NTFS Volumes Found, exiting...\n"},
                        Case{"every multiplex number taken", true, true, 1,
                             "\nUnused multiplex entry not found, terminated abnormaly...\n"}}) {
    DosMachine m;
    if (c.disk) m.AttachDisk(Fixture("mbr.img"), 512);
    if (c.allTaken) m.TakeMultiplexNumbers(1, 255);
    RunResult r = m.Run(kExe, "");
    EXPECT_EQ(r.exitCode, c.code) << c.what;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.what << ": " << r.output;
    // The original vector of 2Fh is F000:005E, its stub at twice the interrupt number. A refused
    // start must leave exactly this value.
    EXPECT_EQ(m.Vector(0x2F), m.OriginalVector(0x2F)) << c.what;
    EXPECT_EQ(m.Vector(0x2D), m.OriginalVector(0x2D)) << c.what;
    EXPECT_TRUE(m.Blocks().empty()) << c.what << ": the program's memory is freed";
  }
}

TEST(EmulatedDos, UnloadRestoresVectorsCdsAndMemory) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  uint16_t resident = d.m.residentPsp();
  RunResult u = d.m.Run(kExe, "-u");
  EXPECT_EQ(u.exitCode, 0);
  EXPECT_EQ(u.output, "Driver NTFS successfully unloaded ...\n");
  EXPECT_EQ(d.m.Vector(0x2F), d.m.OriginalVector(0x2F));
  EXPECT_EQ(d.m.Vector(0x2D), d.m.OriginalVector(0x2D));
  for (char c : {'D', 'E', 'F'}) EXPECT_EQ(d.m.CdsFlags(c), 0) << c;
  for (auto& [segment, owner] : d.m.Blocks()) EXPECT_NE(owner, resident) << std::hex << segment;
  // Stronger than the loop above: the copy that ran with -u must have released its own memory as
  // well, not only that of the resident one.
  EXPECT_TRUE(d.m.Blocks().empty());
  RunResult again = d.m.Run(kExe, "");
  EXPECT_TRUE(again.resident);
  EXPECT_EQ(d.rd.List("D:\\README.TXT").size(), 1u);
}

TEST(EmulatedDos, AnotherHookAfterTheDriverLocksIt) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  d.m.HookInt2FAfterDriver();
  // The vector now leads to the other program. Restoring the old one would cut that program off
  // the chain, so the unload must refuse and leave vector, CDS and driver as they were.
  uint32_t hooked = d.m.Vector(0x2F);
  RunResult u = d.m.Run(kExe, "-u");
  EXPECT_EQ(u.exitCode, 1);
  EXPECT_EQ(u.output, "Driver locked. Can't unload. Exiting ...\n");
  EXPECT_EQ(d.m.Vector(0x2F), hooked);
  EXPECT_EQ(d.m.CdsFlags('D'), 0xC000);
  EXPECT_EQ(d.rd.List("D:\\README.TXT").size(), 1u) << "the driver keeps working";
}

TEST(EmulatedDos, DrivesStopAtLastDrive) {
  DosMachine m(5);  // A: to E:
  m.AttachDisk(Fixture("mbr.img"), 512);
  // Entry 5, at 0x200 + 5 * 0x58 = 0x3B8, is the first one past E:. The image has a third volume,
  // which would get F:, so the fill pattern shows a write past the end of the array.
  uint8_t* after = m.Memory(kDos, uint16_t(DosMachine::kCds + 5 * 0x58));
  std::memset(after, 0x77, 0x58);
  RunResult r = m.Run(kExe, "");
  ASSERT_TRUE(r.resident);
  EXPECT_NE(r.output.find("Partition D:\\ installed\nPartition E:\\ installed\n"), std::string::npos);
  EXPECT_EQ(r.output.find("Partition F:"), std::string::npos);
  EXPECT_TRUE(std::all_of(after, after + 0x58, [](uint8_t b) { return b == 0x77; }))
      << "nothing is written beyond LASTDRIVE";
}

TEST(EmulatedDos, DiskOfFourKilobyteSectors) {
  Installed d("sector4k.img", 4096);
  ASSERT_TRUE(d.install.resident) << d.install.output;
  ASSERT_FALSE(d.rd.Open("D:\\README.TXT", 0).carry);
  std::vector<uint8_t> bytes = d.rd.ReadAll(0, {13});
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text, "A small file whose data stays in its MFT record.\r\n");
}

TEST(EmulatedDos, UsbDevicesBeforeAndAfterInstallation) {
  DosMachine m;
  m.EnableUsbHostDriver();
  m.AttachUsbDevice(1, Fixture("c1024.img"));
  m.AttachUsbDevice(2, Fixture("c512.img"));
  RunResult r = m.Run(kExe, "");
  ASSERT_TRUE(r.resident) << r.output;
  EXPECT_NE(r.output.find("Partition D:\\ installed\nPartition E:\\ installed\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("USB support successfully initialized\n"), std::string::npos);
  Redirector rd{m};
  // Reads go a 512-byte block at a time: a 1024-byte cluster is two calls.
  size_t before = m.usbReads().size();
  ASSERT_FALSE(rd.Open("D:\\ODD.BIN", 0).carry);
  std::vector<uint8_t> bytes = rd.ReadAll(0, {4096});
  EXPECT_EQ(bytes.size(), 123457u);
  // Only the reads since the open are compared; those of the installation are cut off.
  std::vector<uint32_t> reads(m.usbReads().begin() + long(before), m.usbReads().end());
  ASSERT_GT(reads.size(), 200u);
  size_t consecutive = 0;
  // Counts the reads that ask for the block right after the previous one. The file needs at least
  // 242 blocks of 512 bytes, hence the lower limit of 200 above.
  for (size_t i = 1; i < reads.size(); ++i) consecutive += reads[i] == reads[i - 1] + 1;
  EXPECT_GT(consecutive, reads.size() / 2);
  EXPECT_FALSE(rd.SftCall(0x1106, 0).carry);
  // A device attached while resident is entered at the next request.
  m.AttachUsbDevice(3, Fixture("c2048.img"));
  // Event 1 reports a device attached, event 2 one detached. The callback only notes the event;
  // the drive is set up by the next request, here the listing of F:.
  m.UsbEvent(3, 1);
  EXPECT_EQ(m.CdsFlags('F'), 0) << "nothing happens inside the callback";
  EXPECT_EQ(rd.List("F:\\README.TXT").size(), 1u);
  EXPECT_EQ(m.CdsFlags('F'), 0xC000);
  // A detached device's drive answers "not ready".
  m.UsbEvent(1, 2);
  CallResult gone = rd.FindFirst("D:\\README.TXT", 0x16);
  EXPECT_TRUE(gone.carry);
  EXPECT_EQ(gone.regs.ax, 0x15);
  EXPECT_EQ(rd.List("E:\\README.TXT").size(), 1u);
}

TEST(EmulatedDos, UsbHostDriverRefusals) {
  DosMachine m;
  m.AttachDisk(Fixture("mbr.img"), 512);
  // The disk gives the program volumes to install, so a refusal by the USB host driver costs only
  // the USB support and the program still stays resident.
  m.EnableUsbHostDriver(true);
  RunResult r = m.Run(kExe, "");
  ASSERT_TRUE(r.resident);
  EXPECT_NE(r.output.find("Error. Too many high-level drivers installed.\n"), std::string::npos);
}

// The host driver keeps the callback after the program has gone: it must
// lead nowhere into freed memory.
TEST(EmulatedDos, UsbCallbackIsNeutralisedWhenTheProgramLeaves) {
  auto expectNeutral = [](DosMachine& m, const char* what) {
    uint32_t callback = m.usbCallback();
    ASSERT_NE(callback, 0u) << what;
    EXPECT_EQ(*m.Memory(uint16_t(callback >> 16), uint16_t(callback)), 0xCB) << what << ": a far return";
    // Owner 8 marks a block as belonging to DOS, so the end of the program does not free it. If no
    // block starts at the callback's segment, at() throws and the test fails.
    EXPECT_EQ(m.Blocks().at(uint16_t(callback >> 16)), 8) << what << ": the stub's paragraph stays with DOS";
    // Calls the callback for real: it must simply return, although the driver is gone.
    m.UsbEvent(1, 1);
  };
  DosMachine none;
  none.EnableUsbHostDriver();
  RunResult r = none.Run(kExe, "");
  EXPECT_EQ(r.exitCode, 2);
  expectNeutral(none, "installation ended");

  DosMachine m;
  m.EnableUsbHostDriver();
  m.AttachUsbDevice(1, Fixture("c1024.img"));
  ASSERT_TRUE(m.Run(kExe, "").resident);
  EXPECT_EQ(m.Run(kExe, "-u").exitCode, 0);
  expectNeutral(m, "unloaded");
}

// Figures: the deepest use of HandlerStack over the requests of these
// tests, read from the pattern the installation left below it, and the
// peak use of the near heap.
TEST(EmulatedDos, HandlerFigures) {
  Installed d;
  ASSERT_TRUE(d.install.resident);
  d.rd.List("D:\\BIGDIR\\????????.???");
  d.rd.List("D:\\LEVEL001\\LEVEL002\\LEVEL003\\LEVEL004\\????????.???");
  for (const char* f : {"D:\\COMP\\COMP.BIN", "D:\\FRAG.BIN", "D:\\SPARSE.BIN"}) {
    ASSERT_FALSE(d.rd.Open(f, 0).carry) << f;
    d.rd.ReadAll(0, {65535});
    d.rd.SftCall(0x1106, 0);
  }
  uint16_t ds = DataSegment(d.m.residentPsp());
  uint32_t bssEnd = MapSymbol("__bss_end");
  // The initial stack pointer of the handlers is stored in the code segment, 10h paragraphs after
  // the PSP, and not in the data segment that is scanned below.
  uint16_t top = Le16(d.m.Memory(uint16_t(d.m.residentPsp() + 0x10), uint16_t(MapSymbol("gSlotHandlerEsp"))));
  const uint8_t* data = d.m.Memory(ds, 0);
  // The stack grows down from top towards the end of the BSS, so the first byte from below that is
  // no longer A5h marks the deepest use. With bssEnd 0x8000, top 0x9000 and the first changed byte
  // at 0x8C00, the depth is 0x400 of 0x1000 bytes.
  uint32_t lowest = bssEnd;
  while (lowest < top && data[lowest] == 0xA5) ++lowest;
  ASSERT_LT(lowest, top);
  uint32_t deepest = top - lowest;
  uint32_t peak = Le32(data + MapSymbol("kd::gHeapStats") + 4);
  std::printf("deepest handler stack: %u bytes of %u; peak near heap: %u bytes of %u\n", deepest, top - bssEnd,
              peak, unsigned(kd::kHeapBytes));
  EXPECT_LE(peak, kd::kHeapBytes);
  // Equality would mean that the very first byte above the BSS had been overwritten, with no
  // untouched pattern left as a margin.
  EXPECT_LT(deepest, top - bssEnd) << "the handlers stay clear of the heap";
}

}  // namespace
