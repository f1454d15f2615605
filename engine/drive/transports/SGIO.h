// Optical drives of a Linux system through the SCSI generic ioctl.
#pragma once

#include <memory>
#include <string>

#include "drive/transports/Transport.h"

namespace kel {

// `attempt` 0 opens for reading and writing, 1 read-only, 2 read-only and exclusive.
std::shared_ptr<TTransport> OpenSGIO(const std::string& path, int attempt, uint32_t& error, std::string& why);

}  // namespace kel
