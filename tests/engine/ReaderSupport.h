// The independent image readers as oracles: running them, and the listings they give (path ->
// size, -1 for a folder) and byte comparisons of what they extract.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/Platform.h"

namespace kel::test {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;  // stdout and stderr
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline Output Shell(const std::string& command) {
  Output out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
  int status = pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The shell command that runs kelburn-cli `command` with `args`, its standard error on a terminal,
// and sends it Ctrl-C once its first progress line has come (the run has started then, whatever
// the machine's speed); with `hold` it is stopped there first (interrupt-on-progress.py).
inline std::string InterruptedOnProgress(const std::string& command, const std::string& args, bool hold = false) {
  return "python3 " + Quote(std::string(KELBURN_SOURCE_DIR) + "/tests/support/interrupt-on-progress.py") +
         (hold ? " --hold" : "") + " 'kelburn-cli " + command + ": ' 300 " + Quote(KELBURN_CLI) + " " + command +
         " " + args;
}
inline Output CliInterruptedOnProgress(const std::string& command, const std::string& args) {
  return Shell(InterruptedOnProgress(command, args));
}

// kelburn-cli `command` with `args` stopped in the middle of its run, holding what it holds (the
// drive) while the test goes on; Finish() interrupts it (Ctrl-C), lets it go on to its end and
// gives what it wrote and its status.
class HeldCli {
 public:
  HeldCli(const std::string& command, const std::string& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string line = InterruptedOnProgress(command, args, true);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), line.data(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = ::fdopen(out[0], "r");
    char first[64] = {};
    held_ = pid_ > 0 && std::fgets(first, sizeof first, fromHelper_) && std::string(first) == "held\n";
    if (!held_) out_.text = first;
  }
  ~HeldCli() { Finish(); }
  HeldCli(const HeldCli&) = delete;
  HeldCli& operator=(const HeldCli&) = delete;

  // Whether the command came to its first progress line and was stopped there.
  bool Held() const { return held_; }

  Output Finish() {
    if (toHelper_ < 0) return out_;
    ::close(std::exchange(toHelper_, -1));
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fromHelper_)) > 0;) out_.text.append(buf, n);
    std::fclose(fromHelper_);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) out_.status = WEXITSTATUS(status);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int toHelper_ = -1;
  FILE* fromHelper_ = nullptr;
  bool held_ = false;
  Output out_;
};

// Path in the image -> size in bytes (-1 for a folder).
using Listing = std::map<std::string, int64_t>;

inline void ExpectClean(const Output& o, const std::string& reader) {
  EXPECT_EQ(o.status, 0) << reader << ":\n" << o.text;
  std::string lower = o.text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const char* word : {"warning", "error", "failure", "sorry"})
    EXPECT_EQ(lower.find(word), std::string::npos) << reader << " says " << word << ":\n" << o.text;
}

// isovfy checks the records, path tables and their orders of an image.
inline void ExpectIsovfyClean(const std::string& image) {
  Output o = Shell("isovfy " + Quote(image));
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_NE(o.text.find("No errors found"), std::string::npos) << image << ":\n" << o.text;
}

// Readers that show a multi-extent file as one line per extent: the parts are added up.
inline void Add(Listing& l, const std::string& path, int64_t size, std::string& last) {
  if (path == last && size >= 0)
    l[path] += size;
  else
    l[path] = size;
  last = path;
}

// `load`: which session xorriso loads ("-load lba N"), the last by default.
inline Listing ListXorriso(const std::string& image, const std::string& load = "") {
  Output o = Shell("xorriso -indev " + Quote(image) + " " + load + " -find / -exec lsdl");
  ExpectClean(o, "xorriso");
  Listing l;
  std::regex line(R"(^([d-])\S+\s+\d+\s+\d+\s+\d+\s+(\d+) .* '(.*)'$)");
  std::istringstream in(o.text);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_match(s, m, line) && m[3] != "/") l[m[3]] = m[1] == "d" ? -1 : std::stoll(m[2]);
  }
  return l;
}

// Listings made of "directory" lines and entry lines (type d or -, size, name).
inline Listing ParseDirectoryListing(const std::string& text, const std::regex& header, const std::regex& line) {
  Listing l;
  std::string dir, last;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_match(s, m, header))
      dir = m[1];
    else if (std::regex_match(s, m, line) && m[3] != "." && m[3] != "..")
      Add(l, dir + std::string(m[3]), m[1] == "d" ? -1 : std::stoll(m[2]), last);
  }
  return l;
}

inline Listing ListIsoinfo(const std::string& image, bool joliet) {
  Output o = Shell("isoinfo " + std::string(joliet ? "-J " : "") + "-l -i " + Quote(image));
  ExpectClean(o, joliet ? "isoinfo -J" : "isoinfo");
  // The flags column of a multi-extent record is printed without its closing bracket.
  return ParseDirectoryListing(
      o.text, std::regex(R"(^Directory listing of (.*)$)"),
      std::regex(R"(^([d-])\S+\s+\d+\s+\d+\s+\d+\s+(\d+) .*?\[\s*\d+ [0-9A-F]+\]?\s+(.*?) ?$)"));
}

inline Listing ListIsoInfoCdio(const std::string& image) {
  Output o = Shell("iso-info -l " + Quote(image));
  ExpectClean(o, "iso-info");
  return ParseDirectoryListing(o.text, std::regex(R"(^(/.*):$)"),
                               std::regex(R"(^\s+([d-]) \[LSN\s+\d+\]\s+(\d+) \S+ \S+ \S+ \S+  (.*)$)"));
}

inline Listing List7z(const std::string& image, const std::string& type = "") {
  Output o = Shell("7z l -slt " + (type.empty() ? "" : "-t" + type + " ") + Quote(image));
  ExpectClean(o, "7z l");
  Listing l;
  std::istringstream in(o.text.substr(o.text.find("----------")));
  std::string path;
  bool folder = false;
  for (std::string s; std::getline(in, s);) {
    if (s.rfind("Path = ", 0) == 0) path = "/" + s.substr(7);
    if (s.rfind("Folder = ", 0) == 0) folder = s == "Folder = +";
    if (s.rfind("Size = ", 0) == 0) l[path] = folder ? -1 : std::stoll("0" + s.substr(7));
  }
  return l;
}

// isoinfo shows Joliet names in Latin-1, with "_" for what Latin-1 lacks.
inline Listing AsIsoinfoShowsIt(const Listing& l) {
  Listing out;
  for (auto& [path, size] : l) {
    std::string shown;
    for (char16_t c : platform::AnsiToWide(path)) shown += c < 0x100 ? char(c) : '_';
    out[shown] = size;
  }
  return out;
}

// Every entry once with its size: what is missing, what is extra.
inline void ExpectListing(const Listing& actual, const Listing& expected, const std::string& reader) {
  for (auto& [path, size] : expected) {
    auto it = actual.find(path);
    if (it == actual.end())
      ADD_FAILURE() << reader << " does not list " << path;
    else
      EXPECT_EQ(it->second, size) << reader << " size of " << path;
  }
  for (auto& [path, size] : actual)
    if (!expected.count(path)) ADD_FAILURE() << reader << " lists an unknown " << path;
}

// The block where the last session of a disc file starts: its primary descriptor is the last one.
inline uint32_t LastSessionStart(const fs::path& disc) {
  std::ifstream in(disc, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  uint32_t last = 0;
  for (size_t b = 16; (b + 1) * 2048 <= bytes.size(); ++b)
    if (bytes[b * 2048] == 1 && bytes.compare(b * 2048 + 1, 5, "CD001") == 0) last = uint32_t(b);
  return last - 16;
}

// The disc as a reader of its last session sees it: that session's descriptors at block 16.
inline fs::path LastSessionView(const fs::path& disc, uint32_t start, const fs::path& view) {
  std::ifstream in(disc, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  bytes.replace(16 * 2048, 16 * 2048, bytes.substr((size_t(start) + 16) * 2048, 16 * 2048));
  std::ofstream(view, std::ios::binary) << bytes;
  return view;
}

// Compares a stream with a file in large pieces.
inline bool SameBytes(FILE* stream, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> a(1 << 20), b(1 << 20);
  for (;;) {
    size_t n = fread(a.data(), 1, a.size(), stream);
    in.read(b.data(), std::streamsize(b.size()));
    if (size_t(in.gcount()) != n || std::memcmp(a.data(), b.data(), n) != 0) return false;
    if (n < a.size()) return true;
  }
}

inline bool SameCommandOutput(const std::string& command, const fs::path& file) {
  FILE* p = popen(command.c_str(), "r");
  bool same = SameBytes(p, file);
  return pclose(p) == 0 && same;
}

inline bool SameFiles(const fs::path& a, const fs::path& b) {
  FILE* f = fopen(a.c_str(), "rb");
  if (!f) return false;
  bool same = SameBytes(f, b);
  fclose(f);
  return same;
}

}  // namespace kel::test
