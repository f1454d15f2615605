#include "platform/Platform.h"

namespace kel::platform {
namespace {

bool Match(std::u16string_view p, std::u16string_view n) {
  // Iterative '*' backtracking: remember the last star and retry it one character further.
  size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == u'?' || CompareNoCase(p.substr(pi, 1), n.substr(ni, 1)) == 0)) {
      ++pi;
      ++ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

}  // namespace

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" matches names without a dot too; a trailing ".*" is optional as on Windows.
  if (pattern == u"*" || pattern == u"*.*" || pattern.empty()) return true;
  if (Match(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*")
    return Match(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

}  // namespace kel::platform
