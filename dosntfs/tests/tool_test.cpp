// The karvodos-host command line: output formats, bytes and exit codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <sstream>

#include "support.h"

namespace {

using kdtest::FixturePath;
using kdtest::Quote;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the host tool through the shell and splits what comes back. Standard error goes to a
// scratch file so it stays apart from the captured output, and the shell appends the exit status,
// so the captured text "abc\nrc=2\n" gives out "abc\n" and status 2.
ToolRun Tool(const std::string& args) {
  char err[] = "/tmp/karvodos-tool-errXXXXXX";
  // mkstemp creates the file and hands back an open descriptor. Only the name is needed, because
  // the shell opens the file again.
  close(mkstemp(err));
  std::string out = kdtest::RunCapture(std::string(KARVODOS_HOST) + " " + args + " 2>" + err + "; echo \"rc=$?\"");
  // The search runs from the end, so an "rc=" printed by the tool itself stays part of its output.
  size_t rc = out.rfind("rc=");
  ToolRun r{std::stoi(out.substr(rc + 3)), out.substr(0, rc), kdtest::RunCapture(std::string("cat ") + err)};
  std::remove(err);
  return r;
}

TEST(Tool, VolumesOneLinePerVolume) {
  ToolRun r = Tool("volumes " + Quote(FixturePath("mbr.img")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "C:\t0\tBIOS\t2048\t4096\tPRIMARY\nD:\t1\tBIOS\t53248\t2048\tLOGICAL\nE:\t2\tBIOS\t120832\t1024\tLAST\n");
  ToolRun usb = Tool("--usb volumes " + Quote(FixturePath("c2048.img")));
  EXPECT_EQ(usb.out, "C:\t0\tUSB\t0\t2048\tCLUSTER2048\n");
}

TEST(Tool, DirMatchesTheHandlersAndTypeTheTool) {
  std::string image = Quote(FixturePath("c2048.img"));
  ToolRun r = Tool("dir " + image + " 'C:\\SUB'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string name, size, attributes, date, time;
  // Only the first line is split. The last field runs to the end of the line, whatever it
  // contains.
  ASSERT_TRUE(std::getline(lines, name, '\t') && std::getline(lines, size, '\t') &&
              std::getline(lines, attributes, '\t') && std::getline(lines, date));
  EXPECT_EQ(name, "INNER.BIN");
  EXPECT_EQ(std::stoull(size), kdtest::NtfsCat(FixturePath("c2048.img"), "/SUB/INNER.BIN").size());
  // The digits are hexadecimal: archive 0x20 plus read-only 0x01.
  EXPECT_EQ(attributes, "21");
  EXPECT_EQ(date.size(), 19u);
  // A star stands for the rest of its 8.3 field and letter case does not matter, so both spellings
  // must list the same entries.
  EXPECT_EQ(Tool("dir " + image + " 'c:\\*.txt'").out, Tool("dir " + image + " 'C:\\????????.TXT'").out);
  ToolRun t = Tool("type " + image + " 'C:\\ODD.BIN'");
  std::vector<uint8_t> want = kdtest::NtfsCat(FixturePath("c2048.img"), "/ODD.BIN");
  EXPECT_EQ(t.status, 0);
  EXPECT_TRUE(std::string(want.begin(), want.end()) == t.out);
}

TEST(Tool, FailuresExitNonZeroWithAMessage) {
  std::string image = Quote(FixturePath("c2048.img"));
  const std::string cases[] = {
      "type " + image + " 'C:\\NOSUCH.TXT'", "dir " + image + " 'C:\\NOSUCH'",
      "volumes " + Quote(FixturePath("c8192.img")), "volumes /nonexistent.img", "frobnicate " + image,
  };
  for (const std::string& c : cases) {
    ToolRun r = Tool(c);
    EXPECT_NE(r.status, 0) << c;
    EXPECT_FALSE(r.err.empty()) << c;
  }
}

}  // namespace
