// Work on folders beside the thread that walks them: a few threads list the subfolders a walk
// found before it comes to them, and share the examination of the entries of a large folder.
// What they list is handed to the walk, never listed twice.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace kel::platform {

// One folder's listing as ListDirectory gives it, with the native paths of its subfolders in the
// order they are best listed ahead: large ones first, the others in the order of the listing.
struct Listing {
  bool listed = false;
  std::string reason;  // why the folder cannot be listed, in the system's words
  std::vector<FoundEntry> entries;
  std::vector<std::string> subfolders;
  bool cold = false;  // the system had to read the folder or its entries from the disk
};
using ListFolder = void (*)(const std::string& folder, Listing& out);

// Calls `work(begin, end)` for shares of [0, count) of at most `shareSize` each, on this thread
// and on helper threads that are free, and returns when every share is done.
void InShares(size_t count, size_t shareSize, const std::function<void(size_t, size_t)>& work);

// The listings of one walk. Every listing's subfolders are listed ahead, depth first, as far as a
// bounded number of entries; what the walk has not taken when it ends is dropped.
class ListingsAhead {
 public:
  explicit ListingsAhead(ListFolder list);
  ~ListingsAhead();
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // The listing of `folder`: the one made ahead (waited for while it is being made), else made here.
  void List(const std::string& folder, Listing& out);

  struct Walk;

 private:
  std::shared_ptr<Walk> walk_;  // shared with the helpers listing for it
};

}  // namespace kel::platform
