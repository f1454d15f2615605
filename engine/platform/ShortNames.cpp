#include "platform/ShortNames.h"

#include "platform/Platform.h"

#include <algorithm>

namespace kel::platform {
namespace {

// The characters of the DOS set, one bit each: letters, digits and !#$%&'()-@^_`{}~.
constexpr uint64_t kDosLow = 0x03FF23FA00000000ULL;   // U+0000 to U+003F
constexpr uint64_t kDosHigh = 0x6FFFFFFFC7FFFFFFULL;  // U+0040 to U+007F

bool IsDosChar(char16_t c) {
  if (c >= 0x80) return false;
  return ((c < 0x40 ? kDosLow : kDosHigh) >> (c & 0x3F)) & 1;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The characters of a name part as they can stand in an alias: spaces and dots dropped,
// characters outside the DOS set replaced by '_', letters upper-cased.
ShortKey Clean(std::u16string_view part) {
  ShortKey out;
  for (char16_t c : part) {
    if (c == u' ' || c == u'.') continue;
    out.Append(IsDosChar(c) ? char(Upper(c)) : '_');
  }
  return out;
}

ShortKey Prefix(const ShortKey& k, size_t n) {
  ShortKey out;
  for (size_t i = 0; i < n && i < k.size; ++i) out.Append(k.units[i]);
  return out;
}

ShortKey Joined(const ShortKey& a, char separator, const ShortKey& b) {
  ShortKey out = a;
  out.Append(separator);
  out.Append(b);
  return out;
}

}  // namespace

bool NeedsAlias(std::u16string_view name) {
  if (name == u"." || name == u"..") return false;
  size_t dot = name.find(u'.');
  std::u16string_view base = name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return true;
  if (dot != std::u16string_view::npos && ext.empty()) return true;
  for (char16_t c : base)
    if (!IsDosChar(c)) return true;
  for (char16_t c : ext)
    if (!IsDosChar(c)) return true;
  return false;
}

uint64_t ShortKey::Hash() const {
  uint64_t a, b;
  std::memcpy(&a, this, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(this) + 8, 8);
  // Every bit of both halves reaches the low bits, which pick the place.
  uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
}

bool ShortNameGenerator::Take(const ShortKey& name) {
  if (2 * (takenCount_ + 1) > taken_.size()) {
    std::vector<ShortKey> old(std::max<size_t>(64, 2 * taken_.size()));
    old.swap(taken_);
    takenCount_ = 0;
    for (const ShortKey& k : old)
      if (k.size) Take(k);
  }
  size_t mask = taken_.size() - 1;
  for (size_t i = name.Hash() & mask;; i = (i + 1) & mask) {
    if (taken_[i] == name) return false;
    if (taken_[i].size == 0) {
      taken_[i] = name;
      ++takenCount_;
      return true;
    }
  }
}

AliasBasis BasisOf(std::u16string_view name) {
  AliasBasis b;
  b.needed = NeedsAlias(name);
  if (!b.needed) {
    // A valid 8.3 name has at most twelve characters, all of the DOS set.
    for (char16_t c : name) b.base.Append(char(Upper(c)));
    return b;
  }
  // Leading dots do not start an extension (".profile" has none).
  size_t start = name.find_first_not_of(u'.');
  std::u16string_view body = start == std::u16string_view::npos ? std::u16string_view() : name.substr(start);
  size_t dot = body.rfind(u'.');
  b.base = Clean(body.substr(0, dot));
  if (dot != std::u16string_view::npos) b.extension = Prefix(Clean(body.substr(dot + 1)), 3);
  if (b.base.size == 0) b.base.Append('_');
  return b;
}

void ShortNameGenerator::Reserve(const AliasBasis& name) {
  if (!name.needed) Take(name.base);
}

std::u16string ShortNameGenerator::AliasFor(const AliasBasis& name) {
  if (!name.needed) return {};
  const ShortKey& base = name.base;
  const ShortKey& ext = name.extension;
  // The first free NAME~N: numbers of one width keep the same start of the name, and for each
  // such start the search resumes where the last one stopped. The stems of every width come from
  // the first six characters, so a width found full for them is never searched again.
  Resume& at = resume_[Joined(Prefix(base, 6), '.', ext)];
  for (;; ++at.width, at.end = at.end > 100000000u ? at.end : at.end * 10) {
    ShortKey stem = Prefix(base, 8 - std::min<size_t>(at.width + 1, 7));
    unsigned& next = next_.try_emplace(Joined(stem, '.', ext), 1).first->second;
    for (at.n = std::max(at.n, next); at.n < at.end; ++at.n) {
      ShortKey alias = stem;
      alias.Append('~');
      char digits[10];
      int count = 0;
      for (unsigned v = at.n; v; v /= 10) digits[count++] = char('0' + v % 10);
      while (count) alias.Append(digits[--count]);
      if (ext.size) {
        alias.Append('.');
        alias.Append(ext);
      }
      if (Take(alias)) {
        next = at.n + 1;
        return std::u16string(alias.units, alias.units + alias.size);
      }
    }
    next = at.end;
  }
}

}  // namespace kel::platform
