// 8.3 alternate names as Windows file systems generate them, for systems whose file systems keep
// none.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::platform {

// True when `name` is not already a valid 8.3 name (one to eight characters, an optional
// extension of one to three, from the DOS character set) and so needs an alias.
bool NeedsAlias(std::u16string_view name);

// A short text of the DOS character set (an 8.3 name, an alias or a start of one), held without
// an allocation of its own.
struct ShortKey {
  static constexpr size_t kCapacity = 15;
  uint8_t size = 0;
  char units[kCapacity] = {};

  bool operator==(const ShortKey& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
  // Beyond the capacity nothing is kept: no alias is longer, and of longer texts only the start
  // counts.
  void Append(char c) {
    if (size < kCapacity) units[size++] = c;
  }
  void Append(const ShortKey& k) {
    for (size_t i = 0; i < k.size; ++i) Append(k.units[i]);
  }
  uint64_t Hash() const;
};

struct ShortKeyHash {
  size_t operator()(const ShortKey& k) const { return size_t(k.Hash()); }
};

// What the alias of a name depends on besides the other names of its directory, made once per
// name: the generator, which takes the names one after another, then needs no more of them.
struct AliasBasis {
  bool needed = false;  // not a valid 8.3 name (nor "." or "..")
  ShortKey base;        // the valid name upper-cased; else the start of the alias, cleaned
  ShortKey extension;
};
AliasBasis BasisOf(std::u16string_view name);

// Gives the names of one directory unique aliases NAME~N.EXT. Every name of the directory is
// reserved first, so that no alias equals a name that is itself a valid 8.3 name.
class ShortNameGenerator {
 public:
  void Reserve(std::u16string_view name) { Reserve(BasisOf(name)); }
  void Reserve(const AliasBasis& name);
  // Empty for valid 8.3 names and for "." and "..".
  std::u16string AliasFor(std::u16string_view name) { return AliasFor(BasisOf(name)); }
  std::u16string AliasFor(const AliasBasis& name);

 private:
  // The names taken, upper-cased (open addressing, at most half of the places used).
  bool Take(const ShortKey& name);
  std::vector<ShortKey> taken_;
  size_t takenCount_ = 0;
  // Per start of an alias, the number its next search starts at (every smaller one is taken), so
  // a folder of many similar names costs no more per name than one of few.
  std::unordered_map<ShortKey, unsigned, ShortKeyHash> next_;
  // Per start of a name (its first six characters as an alias has them) and extension, where its
  // last search stood: the widths of number before it are all taken, for good.
  struct Resume {
    unsigned width = 1, end = 10, n = 1;
  };
  std::unordered_map<ShortKey, Resume, ShortKeyHash> resume_;
};

}  // namespace kel::platform
