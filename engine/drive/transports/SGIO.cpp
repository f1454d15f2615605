#include "drive/transports/SGIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "drive/transports/NativeDrives.h"
#include "drive/transports/Transport.h"
#include "platform/Platform.h"

#ifdef __linux__
#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace kel {

// What the drives of QEMU 7.2 answer through this transport under Linux 6.1 (tests/guest runs
// them), beside INQUIRY, TEST UNIT READY, READ (10), READ DISC INFORMATION (one complete session),
// READ TOC, READ CAPACITY, START STOP UNIT and PREVENT/ALLOW, which both take:
// - the ATAPI DVD-ROM (ide-cd, libata): MODE SENSE only with current values (default and
//   changeable values 05/24/00), of page 2Ah only (05h and 30h 05/24/00); GET CONFIGURATION only
//   of all features (one feature, 05/24/00); no READ TRACK INFORMATION, READ FORMAT CAPACITIES or
//   BLANK (05/20/00); SET CD SPEED is taken.
// - the SCSI CD (scsi-cd on virtio-scsi): page 2Ah with default and current values, not pages 05h
//   and 30h (05/24/00); GET CONFIGURATION of one feature; no READ TRACK INFORMATION, READ FORMAT
//   CAPACITIES, SET CD SPEED or BLANK (05/20/00).
// Neither reports a write capability; with no medium both answer 02/3A/00.
// The kernel lifts a PREVENT (lock) when the last user of /dev/srN closes it.

#ifdef __linux__
namespace {

constexpr unsigned kTimeoutMs = 12000u * 1000u;

int OpenFlags(int attempt) {
  return attempt == 0 ? O_RDWR | O_NONBLOCK : attempt == 1 ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_NONBLOCK | O_EXCL;
}

// The handle is opened lazily and may be given up between commands, except while the drive is
// held for a run; the ioctl block lives on the stack, so no command allocates.
class TSGIOTransport final : public TTransport {
 public:
  TSGIOTransport(std::string path, int flags, int fd) : path_(std::move(path)), flags_(flags), fd_(fd) {}
  ~TSGIOTransport() override { Close(); }

  uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) override {
    result = TTransferResult{};
    if (fd_ < 0) fd_ = ::open(path_.c_str(), flags_ | O_CLOEXEC);
    if (fd_ < 0) return Undelivered(srb, result, uint32_t(errno));
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = srb.SRB_CDBLen;
    h.cmdp = srb.CDBByte;
    h.mx_sb_len = sizeof srb.SenseArea;
    h.sbp = srb.SenseArea;
    h.dxfer_len = srb.SRB_BufPointer ? srb.SRB_BufLen : 0;
    h.dxferp = srb.SRB_BufPointer;
    h.dxfer_direction = h.dxfer_len == 0                        ? SG_DXFER_NONE
                        : (srb.SRB_Flags & SRB_FLAG_DATA_IN)    ? SG_DXFER_FROM_DEV
                        : (srb.SRB_Flags & SRB_FLAG_DATA_OUT)   ? SG_DXFER_TO_DEV
                                                                : SG_DXFER_NONE;
    h.timeout = kTimeoutMs;
    if (::ioctl(fd_, SG_IO, &h) < 0) return Undelivered(srb, result, uint32_t(errno));
    srb.SRB_TargStat = h.status;
    srb.SRB_HaStat = uint8_t(h.host_status);
    result.transferred = uint32_t(std::max(0, int(h.dxfer_len) - h.resid));
    bool good = h.status == 0 && h.host_status == 0 && (h.driver_status & 0x0F) == 0;
    srb.SRB_Status = good ? SS_COMP : SS_ERR;
    return srb.SRB_Status;
  }

  bool GetAddress(TSCSI_ADDRESS& a) override {
    if (fd_ < 0) return false;
    struct {
      uint32_t dev_id, host_unique_id;
    } idlun{};
    if (::ioctl(fd_, SCSI_IOCTL_GET_IDLUN, &idlun) < 0) return false;
    a.Length = sizeof a;
    a.PortNumber = uint8_t(idlun.dev_id >> 24);
    a.PathId = uint8_t(idlun.dev_id >> 16);
    a.TargetId = uint8_t(idlun.dev_id);
    a.Lun = uint8_t(idlun.dev_id >> 8);
    return true;
  }

  void Close() override {
    if (exclusive_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // For the run the device is opened again with O_EXCL: the kernel refuses that (EBUSY) while its
  // medium is mounted or another program holds it so, and refuses both to others until the
  // handle is closed. A system that refuses for another reason leaves the drive as it was.
  bool BeginExclusiveAccess() override {
    if (exclusive_) return true;
    int fd = ::open(path_.c_str(), flags_ | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno != EBUSY;
    Close();
    fd_ = fd;
    exclusive_ = true;
    return true;
  }

  void EndExclusiveAccess() override {
    exclusive_ = false;
    Close();
  }

 private:
  std::string path_;
  int flags_;
  int fd_;
  bool exclusive_ = false;
};

// The optical devices the kernel lists, as device paths in name order.
std::vector<std::string> KernelOpticalDrives() {
  std::vector<std::string> names;
  std::ifstream info("/proc/sys/dev/cdrom/info");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("drive name:", 0) != 0) continue;
    std::istringstream words(line.substr(11));
    std::string w;
    while (words >> w) names.push_back("/dev/" + w);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::shared_ptr<TTransport> OpenSGIO(const std::string& path, int attempt, uint32_t& error, std::string& why) {
  int fd = ::open(path.c_str(), OpenFlags(attempt) | O_CLOEXEC);
  if (fd < 0) {
    error = uint32_t(errno);
    why = std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<TSGIOTransport>(path, OpenFlags(attempt), fd);
}

#else

std::shared_ptr<TTransport> OpenSGIO(const std::string& path, int, uint32_t& error, std::string& why) {
  error = ENOENT;
  why = path + " is not a drive of this system";
  return nullptr;
}

namespace {
std::vector<std::string> KernelOpticalDrives() { return {}; }
}  // namespace

#endif

std::vector<std::string> NativeDriveNames() { return KernelOpticalDrives(); }
uint32_t NativeDriveType(const std::string&) { return 5; }
std::shared_ptr<TTransport> OpenNativeDrive(const std::string& name, int attempt, uint32_t& error, std::string& why) {
  return OpenSGIO(name, attempt, error, why);
}

// No ASPI library exists on this system.
std::unique_ptr<TAspiLibrary> SystemAspiLibrary() { return nullptr; }

}  // namespace kel
