// A tgt iSCSI target of the test's own on 127.0.0.1: its own port and control number, so it never
// meets another tgtd, presenting one CD/DVD LUN backed by a file (an empty file is a blank DVD+R,
// a non-empty one a DVD-ROM). Started and stopped by its owner.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kel::test {

class TgtServer {
 public:
  static constexpr const char* kTarget = "iqn.2026-01.org.kelburn:disc";

  static bool Available() { return std::system("command -v tgtd >/dev/null 2>&1 && command -v tgtadm >/dev/null 2>&1") == 0; }

  // Serves `backing`; false with the reason when tgt cannot be brought up.
  bool Start(const std::string& backing, const std::string& logFile, std::string& why) {
    port_ = FreePort();
    control_ = 4000 + int(::getpid() % 20000) + instances_++;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
      std::string portal = "portal=127.0.0.1:" + std::to_string(port_);
      std::string control = std::to_string(control_);
      ::execlp("tgtd", "tgtd", "-f", "-C", control.c_str(), "--iscsi", portal.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool created = false;
    for (int i = 0; i < 100 && !created; ++i) {
      created = Admin("--lld iscsi --mode target --op new --tid 1 -T " + std::string(kTarget));
      if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!created || !Admin("--lld iscsi --mode logicalunit --op new --tid 1 --lun 1 -b " + backing + " --device-type=cd") ||
        !Admin("--lld iscsi --mode target --op bind --tid 1 -I ALL")) {
      why = "tgtd did not take its configuration (see " + logFile + ")";
      Stop();
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    Admin("--lld iscsi --mode target --op delete --tid 1 --force");
    Admin("--mode system --op delete");
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ~TgtServer() { Stop(); }

  std::string URL() const { return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + kTarget + "/1"; }

  static bool MakeBlankDVDPlusR(const std::string& file) {
    return std::system(("tgtimg --op new --device-type cd --type dvd+r --file " + file + " >/dev/null").c_str()) == 0;
  }

 private:
  bool Admin(const std::string& args) {
    std::string command = "tgtadm -C " + std::to_string(control_) + " " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int control_ = 0;
  static inline int instances_ = 0;
};

}  // namespace kel::test
