// 8.3 alternate names as Windows file systems generate them, for systems whose file systems keep
// none.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kel::platform {

// True when `name` is not already a valid 8.3 name (one to eight characters, an optional
// extension of one to three, from the DOS character set) and so needs an alias.
bool NeedsAlias(std::u16string_view name);

// Gives the names of one directory unique aliases NAME~N.EXT. Every name of the directory is
// reserved first, so that no alias equals a name that is itself a valid 8.3 name.
class ShortNameGenerator {
 public:
  void Reserve(std::u16string_view name);
  // Empty for valid 8.3 names and for "." and "..".
  std::u16string AliasFor(std::u16string_view name);

 private:
  std::unordered_set<std::u16string> taken_;
  // Per start of an alias, the number its next search starts at (every smaller one is taken), so
  // a folder of many similar names costs no more per name than one of few.
  std::unordered_map<std::u16string, unsigned> next_;
  // Per start of a name (its first six characters as an alias has them) and extension, where its
  // last search stood: the widths of number before it are all taken, for good.
  struct Resume {
    unsigned width = 1, end = 10, n = 1;
  };
  std::unordered_map<std::u16string, Resume> resume_;
};

}  // namespace kel::platform
