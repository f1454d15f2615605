// The drive host of this system: its own optical drives followed by the drive URLs it is given.
#include <algorithm>

#include "drive/transports/NativeDrives.h"
#include "drive/transports/Transport.h"
#include "platform/Platform.h"

namespace kel {

namespace {

class TSystemDriveHost final : public TDriveHost {
 public:
  explicit TSystemDriveHost(const std::vector<std::string>& extra) {
    names_ = NativeDriveNames();
    for (const std::string& n : SplitDriveList(platform::GetEnvironmentVariable("KELBURN_DRIVES"))) Add(n);
    for (const std::string& n : extra) Add(n);
  }

  std::vector<std::string> DriveNames() override { return names_; }
  uint32_t DriveType(const std::string& name) override { return IsDriveURL(name) ? 5 : NativeDriveType(name); }

  std::shared_ptr<TTransport> Open(const std::string& name, int attempt, uint32_t& error, std::string& why) override {
    if (!IsDriveURL(name)) return OpenNativeDrive(name, attempt, error, why);
    // A URL has one way in; the later attempts repeat its answer instead of connecting again.
    if (attempt == 0) {
      urlError_ = 0;
      urlWhy_.clear();
      if (auto t = OpenDriveURL(name, urlError_, urlWhy_)) return t;
    }
    error = urlError_;
    why = urlWhy_;
    return nullptr;
  }

 private:
  void Add(const std::string& n) {
    if (std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(n);
  }
  std::vector<std::string> names_;
  uint32_t urlError_ = 0;
  std::string urlWhy_;
};

}  // namespace

std::unique_ptr<TDriveHost> SystemDriveHost(const std::vector<std::string>& extra) {
  return std::make_unique<TSystemDriveHost>(extra);
}

}  // namespace kel
