// Shared helpers of the driver's tests: fixture images, the ntfs-3g tools
// as oracles, and the core driven through the redirector as DOS would.
#ifndef KARVODOS_TESTS_SUPPORT_H
#define KARVODOS_TESTS_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_session.h"
#include "host/image_disk.h"

namespace kdtest {

std::string FixturePath(const std::string& name);
std::string RunCapture(const std::string& command);
std::string Quote(const std::string& s);

struct OracleEntry {
  std::string name;
  uint64_t size;
};
// `ntfsls -x` of one directory, reduced to the names DOS can see, in upper
// case: the tool shows POSIX-only names too, and none of the fixtures'
// POSIX-only names is a valid upper-case 8.3 name.
std::vector<OracleEntry> NtfsLsDos(const std::string& volumeImage, const std::string& directory);
std::vector<uint8_t> NtfsCat(const std::string& volumeImage, const std::string& path);
bool IsDosVisibleName(const std::string& name);
// Copies a partition out of a disk image for the tools, which read volumes.
std::string ExtractPartition(const std::string& disk, uint64_t startLba, uint32_t sectorSize);

// The core started over one image, with the driver's messages collected.
struct Driver {
  explicit Driver(const std::string& image, kdhost::DiskKind kind = kdhost::DiskKind::kBios,
                  uint16_t sectorSize = 0);
  std::vector<kdhost::FoundEntry> List(const std::string& pattern, uint8_t attributes = 0x16);
  // The whole file through open, read and close; false on any failure.
  bool Type(const std::string& path, std::vector<uint8_t>* bytes);
  kdhost::HostSession session;
  static std::string messages;
};

}  // namespace kdtest

#endif

namespace kdtest {

// A scratch disk image assembled from partition tables and pieces of the
// fixtures, removed with the object.
class TempDisk {
 public:
  explicit TempDisk(uint64_t bytes);
  ~TempDisk();
  struct Entry {
    uint8_t type;
    uint32_t start;
    uint32_t size;
  };
  void Table(uint64_t lba, uint32_t sectorSize, const std::vector<Entry>& entries);
  void CopyFrom(const std::string& image, uint64_t offset, uint64_t bytes = ~0ull, uint64_t from = 0);
  void Patch(uint64_t offset, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> ReadBack(uint64_t offset, size_t bytes) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kdtest
