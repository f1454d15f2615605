// Reading folders ahead of a walk that lists them one at a time: a few threads list the subfolders
// a listing found and look at each of their entries, so that the system holds them (read from a
// cold disk several at once, not one after the other) when the walk comes to them.
#pragma once

#include <string>
#include <vector>

namespace kel::platform {

// The subfolders of `parent`, in the order the walk will come to them. Given again for the same
// parent (a folder listed twice in a row), they are not read twice.
void ReadFoldersAhead(const std::string& parent, std::vector<std::string> folders);

}  // namespace kel::platform
