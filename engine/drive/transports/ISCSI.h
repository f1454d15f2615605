// Drives reached over iSCSI (libiscsi), named "iscsi://HOST[:PORT]/TARGET/LUN".
#pragma once

#include <memory>
#include <string>

#include "drive/transports/Transport.h"

namespace kel {

std::shared_ptr<TTransport> OpenISCSI(const std::string& url, uint32_t& error, std::string& why);

}  // namespace kel
