// The image stream and the packet ring: a producer thread turns the image header and the data of
// every file (or an existing image file) into packets of 32 blocks, which the writer takes in
// order. The ring holds at most MaxPackets complete packets, so memory stays bounded whatever
// the image size.
//
// Both ends wait on condition variables instead of polling: the producer reads straight into the
// open packet's slot and the writer writes straight from the slot it took, so no large copy ever
// runs under the lock and no busy flags are needed to keep the two apart. What the ring shows
// (CanStart at the first wait for room, 32 header or 31 data packets in a 2 MiB ring, the
// counters, the order of packets) is unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "iso/ISO9660.h"
#include "stream/ReadAhead.h"
#include "tree/TreeTypes.h"

namespace kel {

// Packets the consumer may keep after taking them, so that consecutive ones (side by side in the
// ring) go out in one write.
inline constexpr int kHeldPackets = 16;

// Results of the take-first operation besides a packet size.
inline constexpr uint32_t kStreamEnded = 0;
inline constexpr uint32_t kNoPacketYet = 0xFFFFFFFFu;

// The producer. It frees itself when it ends.
class TCacheThread : public TObject {
 public:
  // Sets up the ring for `CDFiles_` (the compilation from its `header`, or the image file in
  // `ISOImage` when `BurnISOImage` is set) and starts producing.
  static void Create(TCDFiles& CDFiles_, std::unique_ptr<ImageHeaderGenerator> header = nullptr);

 private:
  TCacheThread(TCDFiles& CDFiles_, std::unique_ptr<ImageHeaderGenerator> header)
      : CDFiles(CDFiles_), header_(std::move(header)) {}
  void Execute();
  bool ProduceImageFile();
  bool ProduceHeader();
  bool ProduceCompilation();
  bool ProduceFiles();
  bool ProduceBootImage();
  bool ProduceUDFFileStructures();
  // Streams `blocks` blocks that `generator` makes, a packet's free space at a time.
  template <class Generator>
  bool ProduceGenerated(Generator& generator, uint32_t blocks);
  // Streams `size` bytes of a source: its head (its first bytes, already read), then the rest read
  // from its file; or asked of the memory file `memory`.
  bool ProduceSource(TReadAhead::TSource& source, TFileEntry* memory, int64_t size, int32_t fileId,
                     const char16_t* path);
  bool StreamSource(TReadAhead::TSource& source, TFileEntry* memory, int64_t size, int32_t fileId,
                    const char16_t* path);
  // Packets from the open one on that one reader may fill from `position` of `source` (`left`
  // bytes to go) in one range; 0 when the producer streams the next chunk itself.
  int32_t WholePacketsToFill(const TReadAhead::TSource& source, const TFileEntry* memory, int64_t left,
                             int64_t position) const;
  // Reads a chunk of `source` into the open packet, or hands the read to a reader.
  bool ReadChunk(TReadAhead::TSource& source, uint8_t* at, uint32_t size, int64_t position, int64_t total,
                 const char16_t* path);
  bool EndStream();
  void Drain();
  // Ends the open packet, which goes to the consumer once the readers have filled it.
  void Commit(int32_t fileId);
  // Makes the ended packets the readers have filled available, in order: with All every one and
  // the ranges of the open packet too; with Room those filled already, waiting for the older half
  // when as many wait as may, or for the oldest while they fill the ring. False when a range could
  // not be filled, which fails the run.
  enum class TSettle { Room, All };
  bool Settle(TSettle how, const char16_t* path);
  void Publish();
  // Waits while `limit` packets or more are queued; false on abort.
  bool WaitForRoom(int32_t limit);
  void AdjustPriority();
  // Ends the run with `errorNumber` about `fileName`, `reason` saying why in the system's words.
  bool Fail(uint32_t errorNumber, const char16_t* fileName, std::string reason);
  void Terminate();

  TCDFiles& CDFiles;
  std::unique_ptr<ImageHeaderGenerator> header_;
  TReadAhead* ahead_ = nullptr;
  int32_t openSlot_ = 0;
  uint8_t* open_ = nullptr;  // the open packet's bytes
  uint32_t fill_ = 0;        // bytes of the open packet filled
  uint64_t fills_ = 0;       // ranges handed to the readers so far
  uint64_t settled_ = 0;     // ranges checked, all of them filled
  // Ended packets waiting for the readers, oldest first (they lie in the slots after the
  // complete ones): the ranges handed out up to each one's end.
  std::deque<uint64_t> ended_;
  int64_t producedBlocks_ = 0;
};

// Takes the oldest complete packet: its size, with `data` pointing at its bytes, which stay the
// caller's while it holds no more than kHeldPackets taken packets; kStreamEnded when nothing remains or the producer has stopped;
// kNoPacketYet when none is ready.
uint32_t TakePacket(TCDFiles& cd, const uint8_t*& data, int32_t& fileId);
// Blocks until a take may give something new: a batch of packets (or all that remain), the end,
// an abort.
void WaitForPacket(TCDFiles& cd);
// Blocks until the producer has filled the ring or produced everything; false when the run was
// aborted (or the producer stopped) before that.
bool WaitForStart(TCDFiles& cd);
// Blocks until the producer thread has ended.
void WaitForProducerEnd(TCDFiles& cd);
// Asks every worker of the run to stop and wakes those that wait.
void AbortRun(TCDFiles& cd);
// Frees the ring's memory once no thread uses it.
void ReleaseRing(TCDFiles& cd);

}  // namespace kel
