// karvodos-host: inspects disk images through the driver's core exactly as
// DOS would reach it through the redirector.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/pools.h"
#include "core/volume_list.h"
#include "host/host_session.h"
#include "host/image_disk.h"

namespace {

constexpr uint8_t kDirAttributes = 0x16;  // what DIR asks for: hidden, system, directories
constexpr uint16_t kReadChunk = 0xF000;   // as large as one DOS read goes

// Exit status 2 marks a wrong command line; Fail's 1 marks a request that could not be carried
// out.
int Usage() {
  std::fputs(
      "usage: karvodos-host [--usb] [--sector-size N] [--stats] volumes IMAGE\n"
      "       karvodos-host [options] dir IMAGE DOSPATH\n"
      "       karvodos-host [options] type IMAGE DOSPATH\n",
      stderr);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "karvodos-host: %s\n", message.c_str());
  return 1;
}

// The walk ends at the record whose next is null, so that last record is neither printed nor
// counted. A volume without a letter shows as '-'.
int ListVolumes() {
  int n = 0;
  for (kd::VolumeRecord* v = kd::VolumeList; v && v->next; v = v->next, ++n)
    std::printf("%c:\t%u\t%s\t%llu\t%u\t%s\n", v->driveLetter ? v->driveLetter : '-', v->volumeIndex,
                v->usb ? "USB" : "BIOS", static_cast<unsigned long long>(v->partitionStart), v->clusterSize,
                v->label);
  return n ? 0 : Fail("no NTFS volume found");
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// DIR of a directory lists everything in it; DIR of a pattern lists what matches.
std::string SearchPattern(kdhost::HostSession& session, std::string path) {
  std::string canonical = kdhost::CanonicalDosPath(path);
  // A path with no backslash counts as its own last component.
  std::string last = canonical.substr(canonical.rfind('\\') == std::string::npos ? 0 : canonical.rfind('\\') + 1);
  // "C:" alone would otherwise be taken for a name, so the root's backslash is added with the
  // pattern.
  if (canonical.size() == 2 && canonical[1] == ':') return canonical + "\\????????.???";
  if (last.empty()) return canonical + "????????.???";
  if (HasWildcard(last)) return canonical;
  kd::RedirectorRegs regs{};
  // 0x10 is the directory bit. If the lookup fails, the path goes on unchanged and FindFirst
  // reports the error.
  if (session.GetAttributes(canonical, &regs) == 0 && (regs.ax & 0x10)) return canonical + "\\????????.???";
  return canonical;
}

int ListDirectory(kdhost::HostSession& session, const std::string& path) {
  kdhost::FoundEntry e;
  int r = session.FindFirst(SearchPattern(session, path), kDirAttributes, &e);
  if (r != 0) return Fail("File not found (DOS error " + std::to_string(r) + ")");
  std::string out;
  // FindFirst has already filled the first entry, so it is written before FindNext is asked. A
  // nonzero answer from FindNext ends the listing, whatever its code.
  do {
    static const char kHex[] = "0123456789ABCDEF";
    out += e.name;
    out += '\t';
    out += std::to_string(e.size);
    out += '\t';
    // Two hex digits, high half first: a hidden system directory, 0x16, prints as "16".
    out += kHex[e.attributes >> 4];
    out += kHex[e.attributes & 15];
    out += '\t';
    out += kdhost::FormatDosDateTime(e.date, e.time);
    out += '\n';
  } while (session.FindNext(&e) == 0);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int TypeFile(kdhost::HostSession& session, const std::string& path) {
  kdhost::Sft sft;
  int r = session.Open(path, &sft);
  if (r != 0) return Fail("cannot open " + path + " (DOS error " + std::to_string(r) + ")");
  std::vector<uint8_t> buffer(kReadChunk);
  uint16_t got = 0;
  // Ends on an error or on a read that delivers nothing; r keeps the two apart for the return
  // below. Data read before an error has already gone to stdout.
  while ((r = session.Read(&sft, kReadChunk, buffer.data(), &got)) == 0 && got)
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) return Fail("write to stdout failed");
  session.Close(&sft);
  return r == 0 ? 0 : Fail("read of " + path + " failed (DOS error " + std::to_string(r) + ")");
}

// Goes to stderr so that stdout carries only the command's own output. A pool that was not created
// counts as 0.
void PrintStats() {
  const kd::HeapStats& h = kd::GetHeapStats();
  std::fprintf(stderr, "pools: mft %u index %u cluster %u chunk %u; heap %u bytes, peak use %u\n",
               kd::MftBuffer ? kd::MftBuffer->size : 0, kd::IndexBuffer ? kd::IndexBuffer->size : 0,
               kd::ClusterBuffer ? kd::ClusterBuffer->size : 0, kd::ChunkBuffer ? kd::ChunkBuffer->size : 0,
               kd::kHeapBytes, h.peak);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kdhost::DiskKind kind = kdhost::DiskKind::kBios;
  uint16_t sectorSize = 0;
  bool stats = false;
  size_t i = 0;
  // Options are accepted only before the command, since the loop stops at the first argument
  // without "--". A --sector-size with no number after it falls through to the usage text, and a
  // size left at 0 makes AttachImage detect it.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--usb") kind = kdhost::DiskKind::kUsb;
    else if (args[i] == "--stats") stats = true;
    else if (args[i] == "--sector-size" && i + 1 < args.size()) sectorSize = uint16_t(std::stoul(args[++i]));
    else return Usage();
  }
  // The subtraction cannot wrap, because i never passes args.size(). At least a command and an
  // image are needed.
  if (args.size() - i < 2) return Usage();
  const std::string& command = args[i];
  bool needsPath = command == "dir" || command == "type";
  if (command != "volumes" && !needsPath) return Usage();
  if (needsPath && args.size() - i != 3) return Usage();
  // The order matters: the reset installs the platform functions and empties the lists, the image
  // is attached next, and only then can Start discover its volumes.
  kdhost::ResetImageDisks();
  std::string error;
  if (!kdhost::AttachImage(args[i + 1], kind, sectorSize, &error)) return Fail(error);
  kdhost::HostSession session;
  session.Start();
  int result = command == "volumes" ? ListVolumes()
               : command == "dir"   ? ListDirectory(session, args[i + 2])
                                    : TypeFile(session, args[i + 2]);
  // Empties stdout's buffer first, so the statistics follow the output when both streams share a
  // terminal.
  std::fflush(stdout);
  if (stats) PrintStats();
  return result;
}
