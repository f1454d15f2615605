// The optical drives of the system itself, as opposed to the ones named by URL: SCSI generic
// devices on Linux, drive letters on Windows. Each system's transport module provides these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/transports/Transport.h"

namespace kel {

std::vector<std::string> NativeDriveNames();
// 5 for a CD/DVD/BD drive.
uint32_t NativeDriveType(const std::string& name);
// `attempt` as TDriveHost::Open.
std::shared_ptr<TTransport> OpenNativeDrive(const std::string& name, int attempt, uint32_t& error, std::string& why);

}  // namespace kel
