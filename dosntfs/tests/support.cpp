/*
 * Gives the tests a mounted driver, scratch disks and a second opinion. Driver attaches an image,
 * starts a session and wraps searching and reading in single calls, while the driver's messages
 * gather in one shared string. TempDisk builds images from partition tables, patches and copies of
 * fixtures. The expected contents come from the command-line tools ntfsls and ntfscat, run through
 * the shell, and a tool that fails or complains fails the test.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "core/platform.h"

namespace kdtest {

// Static because the platform hook is a plain function without an object to write to; each new
// Driver empties it.
std::string Driver::messages;

namespace {

void Collect(const char* text) { Driver::messages += text; }

std::vector<uint8_t> RunBytes(const std::string& command, int* status = nullptr) {
  std::vector<uint8_t> out;
  FILE* p = popen(command.c_str(), "r");
  // The status is left as it was, so a caller must start it with a failure value, as RunOracle
  // does with -1.
  if (!p) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
  int raw = pclose(p);
  // A tool killed by a signal has no exit status and counts as -1.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// An oracle's output, failing the test when the tool fails or complains:
// an empty answer of a broken tool must never pass for an empty expectation.
std::vector<uint8_t> RunOracle(const std::string& command) {
  char errors[] = "/tmp/karvodos-oracleXXXXXX";
  // Only the name is needed, since the shell opens the file again for the error output.
  close(mkstemp(errors));
  int status = -1;
  std::vector<uint8_t> out = RunBytes(command + " 2>" + Quote(errors), &status);
  std::ifstream in(errors);
  std::string complaint((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(errors);
  if (status != 0 || !complaint.empty())
    ADD_FAILURE() << command << " failed (exit status " << status << "): " << complaint;
  return out;
}

}  // namespace

std::string FixturePath(const std::string& name) { return std::string(KARVODOS_FIXTURE_DIR) + "/" + name; }

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string RunCapture(const std::string& command) {
  std::vector<uint8_t> bytes = RunBytes(command);
  return std::string(bytes.begin(), bytes.end());
}

// DOS names are stored in upper case; the system files' names, which serve
// as Win32 and DOS names at once, begin with "$".
bool IsDosVisibleName(const std::string& name) {
  static const std::regex dos(R"([A-Za-z0-9$~_!#%&'(){}^@`-]{1,8}(\.[A-Za-z0-9$~_!#%&'(){}^@`-]{1,3})?)");
  bool upper = true;
  // "README.TXT" passes and "readme.txt" does not, but "$Mft" does because of its first character.
  for (char c : name) upper = upper && !(c >= 'a' && c <= 'z');
  return std::regex_match(name, dos) && (upper || name[0] == '$');
}

std::vector<OracleEntry> NtfsLsDos(const std::string& image, const std::string& directory) {
  std::vector<uint8_t> listing = RunOracle("ntfsls -a -s -x -l -p " + Quote(directory) + " " + Quote(image));
  std::istringstream lines(std::string(listing.begin(), listing.end()));
  std::vector<OracleEntry> entries;
  std::string line;
  // "    SIZE Mon DD HH:MM YYYY NAME"
  static const std::regex shape(R"(\s*(\d+) \w{3} [ \d]\d \d\d:\d\d \d+ (.*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    // Lines of another shape, such as headings or blank ones, are no entries.
    if (!std::regex_match(line, m, shape)) continue;
    std::string name = m[2];
    if (name == "." || name == ".." || !IsDosVisibleName(name)) continue;
    // The driver reports names in upper case, so "$Mft" has to be compared as "$MFT".
    for (char& c : name) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    entries.push_back({name, std::stoull(m[1])});
  }
  return entries;
}

std::vector<uint8_t> NtfsCat(const std::string& image, const std::string& path) {
  return RunOracle("ntfscat " + Quote(image) + " " + Quote(path));
}

std::string ExtractPartition(const std::string& disk, uint64_t startLba, uint32_t sectorSize) {
  char name[] = "/tmp/karvodos-partXXXXXX";
  int fd = mkstemp(name);
  close(fd);
  std::ifstream in(disk, std::ios::binary);
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  // Copies from the partition's first byte to the end of the disk, not just to the partition's
  // end. Start 120832 with 512-byte sectors is byte 61865984. The caller removes the file.
  in.seekg(std::streamoff(startLba * sectorSize));
  out << in.rdbuf();
  return name;
}

// The message hook is set and the text emptied before the session starts, so what the start prints
// is collected. If the image cannot be attached, no session starts and the tests see no volumes.
Driver::Driver(const std::string& image, kdhost::DiskKind kind, uint16_t sectorSize) {
  kdhost::ResetImageDisks();
  kd::gPlatform.writeText = Collect;
  messages.clear();
  std::string error;
  if (kdhost::AttachImage(image, kind, sectorSize, &error)) session.Start();
}

std::vector<kdhost::FoundEntry> Driver::List(const std::string& pattern, uint8_t attributes) {
  std::vector<kdhost::FoundEntry> out;
  kdhost::FoundEntry e;
  // Any nonzero result ends the list, so an error looks the same as the end of the search.
  for (int r = session.FindFirst(pattern, attributes, &e); r == 0; r = session.FindNext(&e)) out.push_back(e);
  return out;
}

bool Driver::Type(const std::string& path, std::vector<uint8_t>* bytes) {
  kdhost::Sft sft;
  bytes->clear();
  if (session.Open(path, &sft) != 0) return false;
  // The count handed to a read has 16 bits, and 0xF000 = 61440 fits.
  std::vector<uint8_t> buffer(0xF000);
  uint16_t got = 0;
  int r;
  // Ends on an error or on a successful read of 0 bytes; r keeps which one it was.
  while ((r = session.Read(&sft, uint16_t(buffer.size()), buffer.data(), &got)) == 0 && got)
    bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + got);
  // Close stands first so that the file is closed even after a failed read.
  return session.Close(&sft) == 0 && r == 0;
}

}  // namespace kdtest

namespace kdtest {

// The file is lengthened without writing, so it reads as zeros wherever nothing is patched in.
TempDisk::TempDisk(uint64_t bytes) {
  char name[] = "/tmp/karvodos-diskXXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) {
    if (ftruncate(fd, off_t(bytes)) != 0) path_.clear();
    close(fd);
  }
  path_ = name;
}

TempDisk::~TempDisk() { std::remove(path_.c_str()); }

void TempDisk::Patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening for reading and writing keeps the rest of the file; output alone would empty it.
  std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> TempDisk::ReadBack(uint64_t offset, size_t bytes) const {
  // Zeroed in advance, so a read past the end of the file gives zeros there.
  std::vector<uint8_t> out(bytes);
  std::ifstream f(path_, std::ios::binary);
  f.seekg(std::streamoff(offset));
  f.read(reinterpret_cast<char*>(out.data()), std::streamsize(bytes));
  return out;
}

// Writes a whole sector and so wipes what it held. There is room for at most four entries.
void TempDisk::Table(uint64_t lba, uint32_t sectorSize, const std::vector<Entry>& entries) {
  std::vector<uint8_t> sector(sectorSize, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The table is 64 bytes plus the 2 of the signature, hence 66 from the end: in a 512-byte
    // sector the entries start at 446, 462, 478 and 494.
    uint8_t* e = sector.data() + sectorSize - 66 + 16 * i;
    e[4] = entries[i].type;
    for (int k = 0; k < 4; ++k) {
      // Start and size are stored low byte first, whatever the host's own order.
      e[8 + k] = uint8_t(entries[i].start >> (8 * k));
      e[12 + k] = uint8_t(entries[i].size >> (8 * k));
    }
  }
  sector[sectorSize - 2] = 0x55;
  sector[sectorSize - 1] = 0xAA;
  Patch(lba * sectorSize, sector);
}

void TempDisk::CopyFrom(const std::string& image, uint64_t offset, uint64_t bytes, uint64_t from) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(std::streamoff(from));
  std::vector<uint8_t> chunk(1 << 20);
  // Stops at the byte limit or at the end of the image, whichever comes first.
  while (bytes && in) {
    in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(std::min<uint64_t>(chunk.size(), bytes)));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    // The chunk shrinks to what was read, because Patch writes all of it; afterwards it grows back
    // for the next round.
    chunk.resize(size_t(n));
    Patch(offset, chunk);
    offset += uint64_t(n);
    bytes -= std::min<uint64_t>(bytes, uint64_t(n));
    chunk.resize(1 << 20);
  }
}

}  // namespace kdtest
