// Answers every command the drive queries send with the fuzz data: each reply takes a status
// byte (good, check condition with the sense bytes that follow, busy, or not delivered), a
// 16-bit length and that many reply bytes. Parsing the replies must never crash, hang or read
// outside them, whatever the drive says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DriveFuzzing.h"
#include "drive/transports/VirtualRecorder.h"

namespace {

class ReplyTransport final : public kel::TTransport {
 public:
  ReplyTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Send(kel::TSRB_ExecSCSICmd& srb, kel::TTransferResult& result) override {
    result = kel::TTransferResult{};
    // A drive that has said everything refuses what follows, so every run ends.
    if (at_ >= size_) return Check(srb, 5, 0x20, 0x00);
    uint8_t kind = Take();
    switch (kind & 3) {
      case 1: {
        uint8_t key = Take(), asc = Take();
        return Check(srb, key, asc, Take());
      }
      case 2:
        srb.SRB_TargStat = kel::STATUS_BUSY;
        return srb.SRB_Status = kel::SS_ERR;
      case 3:
        return kel::Undelivered(srb, result, 5);
    }
    uint32_t length = uint32_t(Take()) << 8;
    length |= Take();
    length = std::min<uint32_t>({length, uint32_t(size_ - at_), srb.SRB_BufPointer ? srb.SRB_BufLen : 0});
    if (srb.SRB_Flags & kel::SRB_FLAG_DATA_IN) std::memcpy(srb.SRB_BufPointer, data_ + at_, length);
    at_ += length;
    result.transferred = length;
    srb.SRB_TargStat = 0;
    return srb.SRB_Status = kel::SS_COMP;
  }

 private:
  uint8_t Take() { return at_ < size_ ? data_[at_++] : 0; }
  uint8_t Check(kel::TSRB_ExecSCSICmd& srb, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
    srb.SenseArea[0] = 0x70;
    srb.SenseArea[2] = key;
    srb.SenseArea[7] = 10;
    srb.SenseArea[12] = asc;
    srb.SenseArea[13] = ascq;
    srb.SRB_TargStat = kel::STATUS_CHECK_CONDITION;
    return srb.SRB_Status = kel::SS_ERR;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Writes what a real drive answers in the form ReplyTransport reads, to seed the corpus.
class RecordingTransport final : public kel::TTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<kel::TTransport> drive) : drive_(std::move(drive)) {}

  uint8_t Send(kel::TSRB_ExecSCSICmd& srb, kel::TTransferResult& result) override {
    uint8_t status = drive_->Send(srb, result);
    if (result.systemError) {
      replies.push_back(3);
    } else if (srb.SRB_TargStat == kel::STATUS_BUSY) {
      replies.push_back(2);
    } else if (srb.SRB_TargStat == kel::STATUS_CHECK_CONDITION) {
      replies.insert(replies.end(), {1, uint8_t(srb.SenseArea[2] & 0x0F), srb.SenseArea[12], srb.SenseArea[13]});
    } else {
      uint32_t length = srb.SRB_Flags & kel::SRB_FLAG_DATA_IN ? std::min<uint32_t>(result.transferred, 0xFFFF) : 0;
      replies.insert(replies.end(), {0, uint8_t(length >> 8), uint8_t(length)});
      replies.insert(replies.end(), srb.SRB_BufPointer, srb.SRB_BufPointer + length);
    }
    return status;
  }

  std::vector<uint8_t> replies;

 private:
  std::shared_ptr<kel::TTransport> drive_;
};

// With KELBURN_FUZZ_SEEDS set to a folder, writes there the replies of the virtual recorder for a
// blank medium of each kind.
void WriteSeeds(const char* folder) {
  for (const char* name : {"cd-r", "cd-rw", "dvd-r", "dvd-rw", "dvd+r", "dvd+r-dl", "dvd+rw", "dvd-ram", "bd-r", "bd-re"}) {
    kel::TVirtualKind kind;
    std::string why;
    if (!kel::ParseVirtualKind(name, kind)) continue;
    auto recorder = kel::TVirtualRecorder::Open(kind, "", why);
    if (!recorder) continue;
    auto recording = std::make_shared<RecordingTransport>(recorder);
    kelfuzz::AskTheDrive(recording);
    if (FILE* f = std::fopen((std::string(folder) + "/" + name + ".replies").c_str(), "wb")) {
      std::fwrite(recording->replies.data(), 1, recording->replies.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("KELBURN_FUZZ_SEEDS")) WriteSeeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelfuzz::AskTheDrive(std::make_shared<ReplyTransport>(data, size));
  return 0;
}
