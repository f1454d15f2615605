#include "stream/Cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "iso/ISO9660.h"
#include "stream/ReadAhead.h"
#include "udf/UDFBridge.h"
#include "udf/UDFFiles.h"

namespace kel {
namespace {

using Guard = std::unique_lock<platform::CriticalSection>;

int32_t SlotCount(const TCDFiles& cd) { return int32_t(cd.Packets.size()); }

// Complete packets, one open packet, the packets the consumer holds and the one it takes next.
void AllocateRing(TCDFiles& cd) {
  // What building the compilation freed goes back first: the ring takes memory of its own.
  platform::ReturnFreeMemory();
  // A larger CacheSize is bounded by the slot table.
  cd.MaxPackets = int32_t(std::min<uint32_t>(cd.CacheSize / kPacketSize, kMaxPacketSlots));
  size_t slots = size_t(cd.MaxPackets) + 2 + kHeldPackets;
  // Not zero-filled: every byte a packet carries is written by the producer.
  cd.PacketMemory.reset(new (std::align_val_t(kPacketAlignment)) uint8_t[slots * kPacketSize]);
  // The producer touches every slot before the writer starts: in large pages that is a few page
  // faults instead of one per 4 KiB.
  platform::PreferLargePages(cd.PacketMemory.get(), slots * kPacketSize);
  // The slots an image of this size uses, in pages before the producer starts on them.
  platform::PopulateMemory(cd.PacketMemory.get(),
                           std::min<size_t>(slots * kPacketSize, (size_t(cd.TotalImageSize) + 2 * kPacketBlocks) * kBlockSize));
  cd.Packets.assign(slots, TPacket{});
  for (size_t i = 0; i < slots; ++i) cd.Packets[i].Data = cd.PacketMemory.get() + i * kPacketSize;
  cd.PacketHead = 0;
  cd.PacketCount = 0;
}

// Packets the readers may be filling at once, beside the open one: enough that the readers find
// the next range waiting when they finish one, instead of sleeping until the producer hands it
// over.
constexpr size_t kMaxEnded = 128;
// Packets of a source one reader fills in one go: large enough that handing it over costs little
// beside the copy, small enough that the readers share a file.
constexpr int32_t kRangePackets = 8;
// Within one source a packet takes one range at most; the ranges of a source are checked before
// the next source starts.
static_assert(kMaxEnded + 1 < kMaxFills, "a range for each packet being filled and the open one");

uint32_t BlocksOf(int64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

// The writer is woken for a batch of packets, not for each one: a writer faster than its sources
// would otherwise sleep and wake once per packet. The batch is never larger than what remains
// to be taken, nor than a waiting producer leaves queued.
bool BatchReady(const TCDFiles& cd) {
  int32_t batch = std::min(kHeldPackets, cd.MaxPackets / 2);
  return cd.PacketCount >= batch ||
         (cd.PacketCount > 0 && int64_t(cd.PacketCount) * kPacketBlocks >= cd.RemainingBlocks);
}

}  // namespace

void TCacheThread::Create(TCDFiles& CDFiles_, std::unique_ptr<ImageHeaderGenerator> header) {
  TCDFiles& cd = CDFiles_;
  AllocateRing(cd);
  cd.RemainingBlocks = cd.TotalImageSize;
  cd.CanStart = false;
  cd.Finished = false;
  cd.CacheThreadTerminated = false;
  cd.NoOfFiles = cd.FileCounter;
  cd.VerifySize = 0;
  cd.vPriority = platform::ThreadPriority::Lower;
  auto* producer = new TCacheThread(cd, std::move(header));
  producer->open_ = cd.Packets[0].Data;
  cd.hCacheThread = std::thread([producer] {
    platform::SetCurrentThreadPriority(producer->CDFiles.vPriority);
    producer->Execute();
    producer->Terminate();
    delete producer;
  });
}

void TCacheThread::Execute() {
  bool ok = CDFiles.BurnISOImage ? ProduceImageFile() : ProduceCompilation();
  if (ok) Drain();
}

bool TCacheThread::ProduceImageFile() {
  platform::File& image = *CDFiles.ISOImage;
  int64_t remaining = image.Size();
  if (remaining < 0) return Fail(kErrorOpeningFile, CDFiles.ISOFileName.c_str(), platform::LastSystemError());
  const int64_t total = remaining;
  CDFiles.TotalImageSize = BlocksOf(remaining);
  CDFiles.RemainingBlocks = CDFiles.TotalImageSize;
  while (remaining > 0) {
    uint32_t chunk = uint32_t(std::min<int64_t>(remaining, kPacketSize));
    // At its place, so that the holes of a sparse image are not read.
    int64_t n = image.ReadAt(open_, chunk, total - remaining);
    if (n != chunk)
      return Fail(kErrorOpeningFile, CDFiles.ISOFileName.c_str(), ShortReadReason(n, total - remaining, total));
    // A last block the file does not fill is padded, so blocks taken and written stay equal.
    fill_ = BlocksOf(chunk) * kBlockSize;
    std::memset(open_ + chunk, 0, fill_ - chunk);
    remaining -= chunk;
    Commit(0);
    if (!WaitForRoom(CDFiles.MaxPackets)) return false;
  }
  image.Close();
  return true;
}

template <class Generator>
bool TCacheThread::ProduceGenerated(Generator& generator, uint32_t blocks) {
  for (uint32_t left = blocks; left > 0;) {
    uint32_t chunk = std::min(left, (kPacketSize - fill_) / kBlockSize);
    generator.Generate(chunk, open_ + fill_);
    fill_ += chunk * kBlockSize;
    left -= chunk;
    if (fill_ == uint32_t(kPacketSize)) Commit(0);
    if (!WaitForRoom(CDFiles.MaxPackets)) return false;
  }
  return true;
}

bool TCacheThread::ProduceHeader() {
  if (!header_) return Fail(kErrorNotPrepared, nullptr, {});
  if (!ProduceGenerated(*header_, header_->Blocks())) return false;
  header_.reset();
  return true;
}

bool TCacheThread::ProduceCompilation() {
  // The readers start on the sources while the header is streamed.
  TReadAhead ahead(CDFiles, CDFiles.NoOfFiles, CDFiles.ReadAheadFiles);
  ahead_ = &ahead;
  bool ok = ProduceHeader() && ProduceFiles() && EndStream();
  ahead_ = nullptr;
  return ok;
}

bool TCacheThread::ProduceFiles() {
  if (CDFiles.BootImage[0] && !ProduceBootImage()) return false;
  if (CDFiles.UDFBridge && !ProduceUDFFileStructures()) return false;
  for (int32_t i = 0; i < CDFiles.NoOfFiles; ++i) {
    TFileEntry& e = *CDFiles.Files[size_t(i)];
    if (!HasDataBlocks(e)) continue;
    e.FileId = i;
    if (e.mfcbFunction) {
      TReadAhead::TSource none;
      if (!ProduceSource(none, &e, e.FileSize, e.FileId, e.Path)) return false;
      continue;
    }
    TReadAhead::TSource* source = ahead_->Next();
    // A source that failed its first read fails the run like one that cannot be opened.
    if (!source || source->entry != &e || !source->error.empty())
      return Fail(kErrorOpeningFile, e.Path, source ? source->error : std::string());
    if (!ProduceSource(*source, nullptr, e.FileSize, e.FileId, e.Path)) return false;
  }
  return true;
}

bool TCacheThread::ProduceBootImage() {
  std::u16string path = platform::AnsiToWide(CDFiles.BootImage);
  TReadAhead::TSource source;
  source.file = platform::OpenFile(path, platform::FileMode::ReadExisting);
  if (!source.file) return Fail(kErrorOpeningFile, path.c_str(), platform::LastSystemError());
  return ProduceSource(source, nullptr, CDFiles.BootImageSize, 0, path.c_str());
}

bool TCacheThread::ProduceUDFFileStructures() {
  UDFFileStructureGenerator generator(CDFiles);
  return ProduceGenerated(generator, CDFiles.UDFBridgeInfo.NumberOfBlocksRequiredForFileDirStructures);
}

bool TCacheThread::ProduceSource(TReadAhead::TSource& source, TFileEntry* memory, int64_t size, int32_t fileId,
                                 const char16_t* path) {
  bool ok = StreamSource(source, memory, size, fileId, path);
  // The source may close after this, also when the run failed with ranges of it still being read.
  if (ahead_) ahead_->EndSource();
  return ok;
}

bool TCacheThread::StreamSource(TReadAhead::TSource& source, TFileEntry* memory, int64_t size, int32_t fileId,
                                const char16_t* path) {
  CDFiles.ReadingFile = fileId;
  CDFiles.VerifySize += BlocksOf(size);
  for (int64_t position = 0; position < size;) {
    if (int32_t n = WholePacketsToFill(source, memory, size - position, position); n > 0) {
      fills_ = ahead_->Fill(source.file.get(), open_, uint32_t(n) * kPacketSize, position, size);
      for (int32_t i = 0; i < n; ++i) {
        fill_ = kPacketSize;
        Commit(fileId);
      }
      position += int64_t(n) * kPacketSize;
      if (!Settle(TSettle::Room, path)) return false;
      AdjustPriority();
      if (!WaitForRoom(CDFiles.MaxPackets - 1)) return false;
      continue;
    }
    uint32_t room = kPacketSize - fill_;
    uint32_t want = uint32_t(std::min<int64_t>(size - position, room));
    uint32_t chunk = BlocksOf(want) * kBlockSize;
    uint8_t* at = open_ + fill_;
    if (memory) {
      std::memset(at, 0, chunk);
      uint32_t delivered = chunk;
      memory->mfcbFunction(this, memory, uint32_t(position), at, delivered);
    } else {
      if (!ReadChunk(source, at, want, position, size, path)) return false;
      std::memset(at + want, 0, chunk - want);
    }
    fill_ += chunk;
    position += want;
    if (fill_ == uint32_t(kPacketSize)) Commit(fileId);
    if (!Settle(TSettle::Room, path)) return false;
    AdjustPriority();
    if (!WaitForRoom(CDFiles.MaxPackets - 1)) return false;
  }
  // The source is closed once the producer moves on: the readers must be done with it.
  return Settle(TSettle::All, path);
}

int32_t TCacheThread::WholePacketsToFill(const TReadAhead::TSource& source, const TFileEntry* memory, int64_t left,
                                         int64_t position) const {
  if (fill_ != 0 || memory || !ahead_ || !ahead_->Fills() || position < source.headSize) return 0;
  // Slots side by side in memory, not more than the ring may hold beside its complete packets.
  int64_t n = std::min<int64_t>({left / kPacketSize, kRangePackets, SlotCount(CDFiles) - openSlot_,
                                 int64_t(kMaxEnded - ended_.size()),
                                 CDFiles.MaxPackets - 1 - CDFiles.PacketCount - int64_t(ended_.size())});
  // One packet at least, as a chunk of its own would end it.
  return left >= kPacketSize ? int32_t(std::max<int64_t>(n, 1)) : 0;
}

bool TCacheThread::ReadChunk(TReadAhead::TSource& source, uint8_t* at, uint32_t size, int64_t position, int64_t total,
                             const char16_t* path) {
  uint32_t early = uint32_t(std::clamp<int64_t>(int64_t(source.headSize) - position, 0, size));
  if (early > 0) std::memcpy(at, source.head + position, early);
  if (early == size) return true;
  if (ahead_ && ahead_->Fills()) {
    fills_ = ahead_->Fill(source.file.get(), at + early, size - early, position + early, total);
    return true;
  }
  // A source that fails or ends early fails the run: its image would lack data. Read at its
  // place, so that the holes of a sparse source are not read.
  int64_t n = source.file->ReadAt(at + early, size - early, position + early);
  if (n != size - early) return Fail(kErrorOpeningFile, path, ShortReadReason(n, position + early, total));
  return true;
}

bool TCacheThread::EndStream() {
  // With the bridge the final packet ends with the closing anchor; when the data ended on a packet
  // boundary that packet holds nothing else.
  if (fill_ > 0 || CDFiles.UDFBridge) {
    std::memset(open_ + fill_, 0, kPacketSize - fill_);
    if (CDFiles.UDFBridge)
      WriteClosingAnchor(CDFiles, CDFiles.TotalImageSize - 1, open_ + kPacketSize - kBlockSize);
    fill_ = kPacketSize;
    Commit(CDFiles.ReadingFile);
  }
  // The layout and the stream must agree to the block, or the image is not what was laid out.
  if (producedBlocks_ != int64_t(CDFiles.TotalImageSize)) return Fail(kErrorNotPrepared, nullptr, {});
  return true;
}

void TCacheThread::Drain() {
  Guard lock(CDFiles.CriticalSection);
  CDFiles.CanStart = true;
  CDFiles.DataReady.notify_all();
  CDFiles.RoomFreed.wait(lock, [this] { return CDFiles.RemainingBlocks <= 0 || CDFiles.Aborted; });
  CDFiles.Finished = true;
  CDFiles.DataReady.notify_all();
}

void TCacheThread::Commit(int32_t fileId) {
  // The slots after the complete packets are the producer's until it makes them complete.
  TPacket& packet = CDFiles.Packets[size_t(openSlot_)];
  packet.Size = int32_t(fill_);
  packet.FileId = fileId;
  producedBlocks_ += BlocksOf(fill_);
  openSlot_ = (openSlot_ + 1) % SlotCount(CDFiles);
  open_ = CDFiles.Packets[size_t(openSlot_)].Data;
  fill_ = 0;
  if (ended_.empty() && fills_ == settled_) Publish();
  else ended_.push_back(fills_);
}

bool TCacheThread::Settle(TSettle how, const char16_t* path) {
  if (ended_.empty() && fills_ == settled_) return true;
  std::string reason;
  auto failed = [&](TReadAhead::TFillState state) {
    if (state != TReadAhead::TFillState::Failed) return false;
    Fail(kErrorOpeningFile, path, std::move(reason));
    return true;
  };
  // Packets after the complete ones, waiting for the readers, would keep the ring from filling: with
  // the ring full the producer waits for the oldest. With as many as it may hand out, it waits
  // for the older half, so that it sleeps and wakes once per half, not once per range.
  const size_t keep = how == TSettle::Room && ended_.size() >= kMaxEnded ? kMaxEnded / 2 : ended_.size();
  auto mustWait = [&] {
    return how == TSettle::All || ended_.size() > keep ||
           CDFiles.PacketCount + int32_t(ended_.size()) >= CDFiles.MaxPackets - 1;
  };
  while (!ended_.empty()) {
    TReadAhead::TFillState state = ahead_->Filled(ended_.front(), mustWait(), reason);
    if (failed(state)) return false;
    if (state == TReadAhead::TFillState::Pending) break;
    ended_.pop_front();
    Publish();
  }
  if (how != TSettle::All) return true;
  // Ranges of the open packet too: the source may close after this.
  if (failed(ahead_->Filled(fills_, true, reason))) return false;
  settled_ = fills_;
  return true;
}

void TCacheThread::Publish() {
  Guard lock(CDFiles.CriticalSection);
  ++CDFiles.PacketCount;
  if (BatchReady(CDFiles)) CDFiles.DataReady.notify_all();
}

bool TCacheThread::WaitForRoom(int32_t limit) {
  if (CDFiles.PacketCount >= limit && !CDFiles.Aborted) {
    Guard lock(CDFiles.CriticalSection);
    if (CDFiles.PacketCount >= limit) {
      // A full ring lets the writer start; waiting, the producer yields to everything else.
      CDFiles.CanStart = true;
      CDFiles.DataReady.notify_all();
      if (CDFiles.vPriority != platform::ThreadPriority::Idle) {
        CDFiles.vPriority = platform::ThreadPriority::Idle;
        platform::SetCurrentThreadPriority(CDFiles.vPriority);
      }
      CDFiles.RoomFreed.wait(lock, [&] { return CDFiles.PacketCount < limit || CDFiles.Aborted; });
    }
  }
  if (!CDFiles.Aborted) return true;
  Guard lock(CDFiles.CriticalSection);
  CDFiles.Finished = true;
  CDFiles.DataReady.notify_all();
  return false;
}

void TCacheThread::AdjustPriority() {
  // Faster while the ring runs low, slower as it fills.
  int32_t n = CDFiles.PacketCount;
  platform::ThreadPriority band = n < CDFiles.MaxPackets / 4   ? platform::ThreadPriority::Highest
                                  : n < CDFiles.MaxPackets / 2 ? platform::ThreadPriority::Normal
                                                               : platform::ThreadPriority::Lowest;
  if (band == CDFiles.vPriority) return;
  CDFiles.vPriority = band;
  platform::SetCurrentThreadPriority(band);
}

bool TCacheThread::Fail(uint32_t errorNumber, const char16_t* fileName, std::string reason) {
  {
    Guard lock(CDFiles.CriticalSection);
    CDFiles.ErrorNumber = errorNumber;
    CDFiles.FileName = fileName ? fileName : u"";
    CDFiles.ErrorReason = std::move(reason);
    CDFiles.Finished = true;
  }
  AbortRun(CDFiles);
  return false;
}

void TCacheThread::Terminate() {
  Guard lock(CDFiles.CriticalSection);
  CDFiles.PacketCount = 0;
  CDFiles.Finished = true;
  CDFiles.CacheThreadTerminated = true;
  CDFiles.DataReady.notify_all();
}

uint32_t TakePacket(TCDFiles& cd, const uint8_t*& data, int32_t& fileId) {
  if (cd.RemainingBlocks <= 0 || cd.Finished || cd.Aborted) return kStreamEnded;
  Guard lock(cd.CriticalSection);
  if (cd.PacketCount <= 0) return cd.Finished || cd.Aborted ? kStreamEnded : kNoPacketYet;
  TPacket& p = cd.Packets[size_t(cd.PacketHead)];
  data = p.Data;
  fileId = p.FileId;
  cd.PacketHead = (cd.PacketHead + 1) % SlotCount(cd);
  --cd.PacketCount;
  cd.RemainingBlocks -= BlocksOf(p.Size);
  // A producer waiting for room is woken once per kHeldPackets packets taken (and when the ring
  // runs empty or the stream is over), so a slower writer does not pay a wake-up per packet.
  if (cd.PacketCount % kHeldPackets == 0 || cd.RemainingBlocks <= 0) cd.RoomFreed.notify_all();
  return uint32_t(p.Size);
}

void WaitForPacket(TCDFiles& cd) {
  Guard lock(cd.CriticalSection);
  cd.DataReady.wait(lock, [&] { return BatchReady(cd) || cd.Finished || cd.Aborted; });
}

bool WaitForStart(TCDFiles& cd) {
  Guard lock(cd.CriticalSection);
  cd.DataReady.wait(lock, [&] { return cd.CanStart || cd.Aborted || cd.CacheThreadTerminated; });
  return cd.CanStart && !cd.Aborted;
}

void WaitForProducerEnd(TCDFiles& cd) {
  Guard lock(cd.CriticalSection);
  cd.DataReady.wait(lock, [&] { return bool(cd.CacheThreadTerminated); });
}

void AbortRun(TCDFiles& cd) {
  Guard lock(cd.CriticalSection);
  cd.Aborted = true;
  cd.RoomFreed.notify_all();
  cd.DataReady.notify_all();
}

void ReleaseRing(TCDFiles& cd) {
  Guard lock(cd.CriticalSection);
  cd.Packets.clear();
  cd.PacketMemory.reset();
  cd.PacketCount = 0;
}

}  // namespace kel
