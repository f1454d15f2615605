// kelburn-cli ls: one line per entry, whatever the names hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

#ifndef _WIN32  // the runs go through a POSIX shell; Windows names cannot hold these characters

// Tabs and line feeds in names would split or join the lines and columns of the list, a "\" in a
// name would read as a folder; each is written as % and its hex digits, and so is % itself.
TEST(CliList, NamesThatWouldMakeALineAmbiguousAreEscaped) {
  testutil::TempDir dir;
  const struct {
    std::string name, listed;
  } cases[] = {
      {"tab\there", "tab%09here"}, {"line\nfeed", "line%0Afeed"}, {"back\\slash", "back%5Cslash"},
      {"100% sure", "100%25 sure"}, {"bell\a", "bell%07"},          {"plain é", "plain é"},
  };
  for (const auto& c : cases) dir.File("src/" + c.name, "x");
  Output o = Shell(std::string(KELBURN_CLI) + " ls " + Quote((dir / "src").string()) + " 2>/dev/null");
  ASSERT_EQ(o.status, 0) << o.text;
  std::vector<std::string> paths;
  std::istringstream lines(o.text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    EXPECT_EQ(columns.size(), 6u) << line;
    paths.push_back(columns[0]);
  }
  EXPECT_EQ(paths.size(), 1 + std::size(cases)) << o.text;
  for (const auto& c : cases)
    EXPECT_NE(std::find(paths.begin(), paths.end(), "\\src\\" + c.listed), paths.end()) << c.listed << "\n" << o.text;
  Output help = Shell(std::string(KELBURN_CLI) + " ls --help");
  EXPECT_NE(help.text.find("a tab as %09"), std::string::npos) << help.text;
}

#endif

}  // namespace
}  // namespace kel::test
