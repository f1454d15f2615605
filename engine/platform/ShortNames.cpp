#include "platform/ShortNames.h"

#include "platform/Platform.h"

namespace kel::platform {
namespace {

bool IsDosChar(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The characters of a name part as they can stand in an alias: spaces and dots dropped,
// characters outside the DOS set replaced by '_', letters upper-cased.
std::u16string Clean(std::u16string_view part) {
  std::u16string out;
  for (char16_t c : part) {
    if (c == u' ' || c == u'.') continue;
    out.push_back(IsDosChar(c) ? Upper(c) : u'_');
  }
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

void ShortNameGenerator::Reserve(std::u16string_view name) {
  if (!NeedsAlias(name)) taken_.insert(FoldCase(name));
}

std::u16string ShortNameGenerator::AliasFor(std::u16string_view name) {
  if (!NeedsAlias(name)) return {};
  // Leading dots do not start an extension (".profile" has none).
  size_t start = name.find_first_not_of(u'.');
  std::u16string_view body = start == std::u16string_view::npos ? std::u16string_view() : name.substr(start);
  size_t dot = body.rfind(u'.');
  std::u16string base = Clean(body.substr(0, dot));
  std::u16string ext = dot == std::u16string_view::npos ? std::u16string() : Clean(body.substr(dot + 1));
  if (ext.size() > 3) ext.resize(3);
  if (base.empty()) base.push_back(u'_');
  // The first free NAME~N: numbers of one width keep the same start of the name, and for each
  // such start the search resumes where the last one stopped. The stems of every width come from
  // the first six characters, so a width found full for them is never searched again.
  Resume& at = resume_[base.substr(0, 6) + u'.' + ext];
  for (;; ++at.width, at.end = at.end > 100000000u ? at.end : at.end * 10) {
    std::u16string stem = base.substr(0, 8 - std::min<size_t>(at.width + 1, 7));
    unsigned& next = next_.try_emplace(stem + u'.' + ext, 1).first->second;
    for (at.n = std::max(at.n, next); at.n < at.end; ++at.n) {
      std::u16string alias = stem + u'~';
      for (char c : std::to_string(at.n)) alias.push_back(char16_t(c));
      if (!ext.empty()) alias += u"." + ext;
      if (taken_.insert(alias).second) {
        next = at.n + 1;
        return alias;
      }
    }
    next = at.end;
  }
}

}  // namespace kel::platform
