// The run of a recording or an image build: the start sequence shared by every entry point, the
// writer thread that takes the packets in order and hands them to a write target, and the error
// numbers with their texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SparseWriter.h"
#include "stream/Cache.h"
#include "tree/TreeTypes.h"

namespace kel {

// Where the writer puts the packets. The run starter lets the target set where the image
// starts; the writer starts the target, writes every packet and closes the target, which reports
// failure by its results (leaving the error number).
class TWriteTarget {
 public:
  virtual ~TWriteTarget() = default;
  // Sets FirstWritableSector and VDImageSize for the header.
  virtual void SetUp(TCDFiles& cd) = 0;
  // On the writer's thread, before the first packet.
  virtual void Start() {}
  // The most bytes of packets lying side by side that one Write takes.
  virtual uint32_t MaxWrite() const { return uint32_t(kHeldPackets) * kPacketSize; }
  virtual bool Write(const uint8_t* data, uint32_t size) = 0;
  virtual bool Close() = 0;
  // Once the outcome of the run is known (after Close, or when the run never started): the target
  // keeps or discards what it holds; false when keeping it fails.
  virtual bool Finish(bool succeeded) { return succeeded; }
};

// An image file (cd.ISOImage): laid out from block 0, written packet by packet. In a regular file
// packets of zeros become holes, so images of sparse sources stay small on disk and read the same;
// a pipe or a device gets every byte. Written under a temporary name when one is given, the image
// takes its own name only when the run succeeded, and the temporary file goes otherwise.
class TImageFileTarget final : public TWriteTarget {
 public:
  TImageFileTarget(TCDFiles& cd, std::u16string temporary);
  void Start() override;
  void SetUp(TCDFiles& cd) override;
  bool Write(const uint8_t* data, uint32_t size) override;
  bool Close() override;
  bool Finish(bool succeeded) override;

 private:
  bool Failed();
  TCDFiles& cd_;
  std::u16string temporary_;
  std::optional<platform::SparseWriter> writer_;  // from the start of the run
};

// The writer. It frees itself when it ends.
class TWriteThread : public TObject {
 public:
  static void Create(TCDFiles& CDFiles_, std::unique_ptr<TWriteTarget> Target_);

 private:
  TWriteThread(TCDFiles& CDFiles_, std::unique_ptr<TWriteTarget> Target_)
      : CDFiles(CDFiles_), Target(std::move(Target_)) {}
  void Execute();
  // The next packet's size (its bytes at `packet_`), kStreamEnded or kNoPacketYet.
  uint32_t GetFirst();

  bool ErrorInBurn = false;
  TWriteDoneEvent cbWriteDone;
  TCDFiles& CDFiles;
  std::unique_ptr<TWriteTarget> Target;
  const uint8_t* packet_ = nullptr;
};

// Starts the producer, waits until it has filled the ring (or produced everything), then starts
// the writer. False, after the write-done report of failure, when the run was aborted or the
// producer stopped before that; false with error number 1 and no report when there is no current
// layout to stream.
bool StartRecording(TCDFiles& cd, std::unique_ptr<TWriteTarget> target, TObject* component,
                    const TWriteDoneEvent& onWriteDone);

// Writes the prepared compilation into a new image file. False with error number 1 when the
// compilation is not prepared and 3 when the file cannot be created; in both cases nothing is
// started and no event fires. A regular file is written beside its place and replaces what is
// there only when the run succeeds; a pipe or a device is written directly.
bool BuildISOImageW(TCDFiles& cd, const std::u16string& fileName, TObject* component,
                    const TWriteDoneEvent& onWriteDone);
// The same into an open file, such as the standard output; `name` stands for it in error texts.
bool BuildISOImageInto(TCDFiles& cd, std::unique_ptr<platform::File> file, const std::u16string& name,
                       TObject* component, const TWriteDoneEvent& onWriteDone);
bool BuildISOImage(TCDFiles& cd, std::string_view fileName, TObject* component, const TWriteDoneEvent& onWriteDone);

// Stops a run that is still going and waits for its threads.
void EndRun(TCDFiles& cd);
// Waits for the threads of the last run, which has reported.
void JoinWorkers(TCDFiles& cd);

// The texts of an error number.
std::string ErrorString(const TCDFiles& cd, uint32_t number);
std::u16string ErrorStringW(const TCDFiles& cd, uint32_t number);

}  // namespace kel
