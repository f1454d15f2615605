#include "iso/Identifiers.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kel {
namespace {

// The units that continue a character: UTF-8 continuation bytes, UTF-16 low surrogates.
bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool Continues(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

template <class C>
std::basic_string_view<C> CutAt(std::basic_string_view<C> s, size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && Continues(s[n])) --n;
  return s.substr(0, n);
}

template <class C>
size_t ExtensionStart(std::basic_string_view<C> s) {
  size_t dot = s.rfind(C('.'));
  return dot == std::basic_string_view<C>::npos || dot == 0 ? s.size() : dot;
}

template <class C>
std::basic_string<C> Fit(std::basic_string_view<C> name, size_t limit) {
  if (name.size() <= limit) return std::basic_string<C>(name);
  size_t dot = ExtensionStart(name);
  // An extension that leaves no room for the rest is cut like any other text.
  if (name.size() - dot >= limit / 2) return std::basic_string<C>(CutAt(name, limit));
  std::basic_string_view<C> ext = name.substr(dot);
  std::basic_string<C> out(CutAt(name.substr(0, dot), limit - ext.size()));
  out += ext;
  return out;
}

template <class C>
std::basic_string<C> Numbered(std::basic_string_view<C> name, unsigned n, size_t limit, size_t baseLimit) {
  std::basic_string<C> suffix(1, C('~'));
  for (char d : std::to_string(n)) suffix += C(d);
  size_t dot = ExtensionStart(name);
  std::basic_string_view<C> ext = CutAt(name.substr(dot), limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0);
  size_t room = std::min(baseLimit, limit - ext.size());
  room = room > suffix.size() ? room - suffix.size() : 0;
  std::basic_string<C> out(CutAt(name.substr(0, dot), room));
  return out + suffix + std::basic_string<C>(ext);
}

// Whether no two keys are equal, told by their hashes: keys of distinct hashes differ. Equal
// hashes leave it open (false).
template <class String>
bool SurelyDistinct(const std::vector<String>& keys) {
  std::vector<size_t> hashes;
  hashes.reserve(keys.size());
  for (const String& k : keys) hashes.push_back(std::hash<String>()(k));
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

template <class String>
void Unique(std::vector<String*>& names, size_t limit, size_t baseLimit, const NameKey<String>& key) {
  using View = std::basic_string_view<typename String::value_type>;
  std::vector<String> keys;
  keys.reserve(names.size());
  for (String* s : names) {
    if (s->size() > limit) *s = Fit(View(*s), limit);
    keys.push_back(key(*s));
  }
  // Mostly every name of a directory is distinct already: nothing to number then.
  if (SurelyDistinct(keys)) return;
  std::unordered_set<String> wanted(keys.begin(), keys.end()), given;
  // Where the search for a free number resumes, per colliding name: many equal names stay linear.
  std::unordered_map<String, unsigned> next;
  for (size_t i = 0; i < names.size(); ++i) {
    String* s = names[i];
    String& k = keys[i];
    if (given.count(k)) {
      unsigned& n = next.try_emplace(k, 1).first->second;
      for (;; ++n) {
        String candidate = Numbered(View(*s), n, limit, baseLimit);
        String ck = key(candidate);
        // A form that another name of the directory has of its own is not free either.
        if (given.count(ck) || wanted.count(ck)) continue;
        *s = std::move(candidate);
        k = std::move(ck);
        break;
      }
    }
    given.insert(k);
  }
}

}  // namespace

std::string FitName(std::string_view name, size_t limit) { return Fit(name, limit); }
std::u16string FitName(std::u16string_view name, size_t limit) { return Fit(name, limit); }

std::string NumberedName(std::string_view name, unsigned n, size_t limit, size_t baseLimit) {
  return Numbered(name, n, limit, baseLimit);
}
std::u16string NumberedName(std::u16string_view name, unsigned n, size_t limit, size_t baseLimit) {
  return Numbered(name, n, limit, baseLimit);
}

void MakeUnique(std::vector<std::string*>& names, size_t limit, size_t baseLimit, const NameKey<std::string>& key) {
  Unique(names, limit, baseLimit, key);
}
void MakeUnique(std::vector<std::u16string*>& names, size_t limit, size_t baseLimit,
                const NameKey<std::u16string>& key) {
  Unique(names, limit, baseLimit, key);
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

std::string LabelCharacters(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    bool kept = (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u' ';
    out += c >= u'a' && c <= u'z' ? char(c - 32) : kept ? char(c) : '_';
  }
  return out;
}

}  // namespace kel
