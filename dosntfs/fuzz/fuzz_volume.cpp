// libFuzzer target over everything the driver reads from a disk: the first
// input byte picks what the rest is.
//   0      a stream of LZNT1 chunks
//   1      a sparse raw disk for the partition-table walk: its size in
//          sectors (32 bits), then sectors, each a 32-bit LBA and 512 bytes;
//          sectors not given read as zeros
//   other  template (byte - 2) modulo the number of templates, with byte
//          patches (2-byte place, 1-byte XOR) to the sectors the driver reads
//          of it, which is then mounted, listed and read through the
//          redirector handlers.
// The templates are KARVODOS_FUZZ_TEMPLATE, fixture images separated by ':'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base.h"
#include "core/driver_state.h"
#include "core/lznt1.h"
#include "core/partitions.h"
#include "core/platform.h"
#include "host/host_session.h"

namespace {

constexpr size_t kSector = 512;

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<size_t> hot;  // offsets of the sectors worth damaging
};

std::vector<Template> gTemplates;
const uint8_t* gDisk = nullptr;
size_t gDiskBytes = 0;
// A sparse disk: the records after its header, and its size in sectors.
const uint8_t* gSparse = nullptr;
size_t gSparseBytes = 0;
uint64_t gSparseSectors = 0;
// While a template is surveyed: the sectors read, and whether a file's data
// is being read (whose sectors are not worth damaging, its MFT records are).
std::vector<bool>* gSurvey = nullptr;
bool gReadingData = false;

int Probe(uint8_t drive, uint16_t* sectorSize) {
  *sectorSize = kSector;
  return drive == 0x80 ? 0 : 1;
}

bool StartsRecord(const uint8_t* sector) { return !std::memcmp(sector, "FILE", 4) || !std::memcmp(sector, "INDX", 4); }

void Survey(uint64_t lba, uint16_t count) {
  for (uint64_t s = lba; s < lba + count; ++s) {
    if (gReadingData && !StartsRecord(gDisk + s * kSector)) continue;
    // A record spans the sectors after its first one.
    uint64_t span = gReadingData ? 8 : 1;
    for (uint64_t k = s; k < s + span && k < lba + count; ++k) (*gSurvey)[k] = true;
  }
}

int Read(uint8_t, uint64_t lba, uint16_t count, void* buffer) {
  uint64_t from = lba * kSector, bytes = uint64_t(count) * kSector;
  if (from > gDiskBytes || bytes > gDiskBytes - from) return 1;
  std::memcpy(buffer, gDisk + from, bytes);
  if (gSurvey) Survey(lba, count);
  return 0;
}

int ReadSparse(uint8_t, uint64_t lba, uint16_t count, void* buffer) {
  if (lba >= gSparseSectors || count > gSparseSectors - lba) return 1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, size_t(count) * kSector);
  for (size_t at = 0; at + 4 + kSector <= gSparseBytes; at += 4 + kSector) {
    uint32_t sectorLba = kd::Le32(gSparse + at);
    if (sectorLba >= lba && sectorLba < lba + count)
      std::memcpy(out + (sectorLba - lba) * kSector, gSparse + at + 4, kSector);
  }
  return 0;
}

void Quiet(const char*) {}

void Decompress(const uint8_t* data, size_t size) {
  static uint8_t out[kd::kLznt1ChunkBytes];
  kd::ByteStream s{data, data + size, nullptr, nullptr};
  for (int i = 0; i < 64 && kd::DecompressChunk(&s, out, (i & 3) == 3) == kd::kChunkDone; ++i) {
  }
}

void Exercise(kdhost::HostSession& session) {
  kdhost::FoundEntry e;
  std::vector<std::string> names;
  int r = session.FindFirst("C:\\????????.???", 0x16, &e);
  for (int i = 0; r == 0 && i < 400; ++i, r = session.FindNext(&e)) names.push_back(e.name);
  session.FindFirst("C:\\????????.???", 0x08, &e);
  static uint8_t buffer[0xF000];
  for (const std::string& name : names) {
    std::string path = "C:\\" + name;
    kdhost::Sft sft;
    if (session.Open(path, &sft) == 0) {
      uint16_t got = 0;
      gReadingData = true;
      for (int k = 0; k < 4 && session.Read(&sft, sizeof buffer, buffer, &got) == 0 && got; ++k) {
      }
      gReadingData = false;
      session.Close(&sft);
    } else if (session.ChangeDirectory(path) == 0) {
      int s = session.FindFirst(path + "\\????????.???", 0x16, &e);
      for (int i = 0; s == 0 && i < 400; ++i) s = session.FindNext(&e);
    }
  }
}

// Reads a template and finds its hot sectors: those an undamaged run reads,
// but for the files' data.
void LoadTemplate(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot read the template %s\n", path.c_str());
    std::abort();
  }
  Template t;
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) t.bytes.insert(t.bytes.end(), block, block + n);
  std::fclose(f);
  std::vector<bool> read(t.bytes.size() / kSector);
  gDisk = t.bytes.data();
  gDiskBytes = t.bytes.size();
  gSurvey = &read;
  {
    kdhost::HostSession session;
    session.Start();
    Exercise(session);
  }
  gSurvey = nullptr;
  for (size_t s = 0; s < read.size(); ++s)
    if (read[s]) t.hot.push_back(s * kSector);
  std::fprintf(stderr, "template %s: %zu sectors worth damaging\n", path.c_str(), t.hot.size());
  if (t.hot.empty()) std::abort();
  gTemplates.push_back(std::move(t));
}

void LoadTemplates() {
  const char* list = std::getenv("KARVODOS_FUZZ_TEMPLATE");
  if (!list || !*list) {
    std::fprintf(stderr, "set KARVODOS_FUZZ_TEMPLATE to small NTFS images separated by ':'\n");
    std::abort();
  }
  std::string paths = list;
  for (size_t from = 0; from <= paths.size();) {
    size_t to = paths.find(':', from);
    if (to == std::string::npos) to = paths.size();
    if (to > from) LoadTemplate(paths.substr(from, to - from));
    from = to + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kd::gPlatform = kd::Platform{Probe, Read, nullptr, Quiet};
  if (data[0] == 0) {
    Decompress(data + 1, size - 1);
    return 0;
  }
  if (gTemplates.empty()) LoadTemplates();
  kdhost::HostSession session;
  if (data[0] == 1) {
    if (size < 5) return 0;
    gSparseSectors = kd::Le32(data + 1);
    gSparse = data + 5;
    gSparseBytes = size - 5;
    kd::gPlatform.readBiosSectors = ReadSparse;
    session.Start();
    return 0;
  }
  Template& t = gTemplates[(data[0] - 2) % gTemplates.size()];
  std::vector<std::pair<size_t, uint8_t>> undo;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    size_t piece = t.hot[(size_t(data[i]) << 4 | data[i + 1] >> 4) % t.hot.size()];
    size_t at = piece + (size_t(data[i + 1] & 0x0F) << 5 | (data[i + 2] & 0x1F));
    undo.push_back({at, t.bytes[at]});
    t.bytes[at] ^= uint8_t(data[i + 2] | 1);
  }
  gDisk = t.bytes.data();
  gDiskBytes = t.bytes.size();
  session.Start();
  kd::gPlatform.writeText = Quiet;
  Exercise(session);
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) t.bytes[it->first] = it->second;
  return 0;
}
