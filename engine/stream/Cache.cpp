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
  cd.Packets.assign(slots, TPacket{});
  for (size_t i = 0; i < slots; ++i) cd.Packets[i].Data = cd.PacketMemory.get() + i * kPacketSize;
  cd.PacketHead = 0;
  cd.PacketCount = 0;
}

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
    int64_t n = image.Read(open_, chunk);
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
  return ProduceHeader() && ProduceFiles(ahead) && EndStream();
}

bool TCacheThread::ProduceFiles(TReadAhead& ahead) {
  if (CDFiles.BootImage[0] && !ProduceBootImage()) return false;
  if (CDFiles.UDFBridge && !ProduceUDFFileStructures()) return false;
  for (int32_t i = 0; i < CDFiles.NoOfFiles; ++i) {
    TFileEntry& e = *CDFiles.Files[size_t(i)];
    if (!HasDataBlocks(e)) continue;
    e.FileId = i;
    TReadAhead::TSource source;
    if (!e.mfcbFunction) {
      source = ahead.Next();
      // A source that failed its first read fails the run like one that cannot be opened.
      if (source.entry != &e || !source.error.empty()) return Fail(kErrorOpeningFile, e.Path, source.error);
    }
    if (!ProduceSource(source.file.get(), source.head, &e, e.FileSize, e.FileId, e.Path)) return false;
  }
  return true;
}

bool TCacheThread::ProduceBootImage() {
  std::u16string path = platform::AnsiToWide(CDFiles.BootImage);
  auto source = platform::OpenFile(path, platform::FileMode::ReadExisting);
  if (!source) return Fail(kErrorOpeningFile, path.c_str(), platform::LastSystemError());
  return ProduceSource(source.get(), {}, nullptr, CDFiles.BootImageSize, 0, path.c_str());
}

bool TCacheThread::ProduceUDFFileStructures() {
  UDFFileStructureGenerator generator(CDFiles);
  return ProduceGenerated(generator, CDFiles.UDFBridgeInfo.NumberOfBlocksRequiredForFileDirStructures);
}

// Streams `size` bytes of a source: `head` (its first bytes, already read), then read from
// `source`; or asked of the memory file `entry`.
bool TCacheThread::ProduceSource(platform::File* source, const std::vector<uint8_t>& head, TFileEntry* entry,
                                 int64_t size, int32_t fileId, const char16_t* path) {
  CDFiles.ReadingFile = fileId;
  CDFiles.VerifySize += BlocksOf(size);
  for (int64_t position = 0; position < size;) {
    uint32_t room = kPacketSize - fill_;
    uint32_t want = uint32_t(std::min<int64_t>(size - position, room));
    uint32_t chunk = BlocksOf(want) * kBlockSize;
    uint8_t* at = open_ + fill_;
    if (source) {
      uint32_t early = uint32_t(std::clamp<int64_t>(int64_t(head.size()) - position, 0, want));
      if (early > 0) std::memcpy(at, head.data() + position, early);
      // A source that fails or ends early fails the run: its image would lack data.
      if (early < want) {
        int64_t n = source->Read(at + early, want - early);
        if (n != want - early) return Fail(kErrorOpeningFile, path, ShortReadReason(n, position + early, size));
      }
      std::memset(at + want, 0, chunk - want);
    } else {
      std::memset(at, 0, chunk);
      uint32_t delivered = chunk;
      entry->mfcbFunction(this, entry, uint32_t(position), at, delivered);
    }
    fill_ += chunk;
    position += want;
    if (fill_ == uint32_t(kPacketSize)) Commit(fileId);
    AdjustPriority();
    if (!WaitForRoom(CDFiles.MaxPackets - 1)) return false;
  }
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
  Guard lock(CDFiles.CriticalSection);
  int32_t slot = (CDFiles.PacketHead + CDFiles.PacketCount) % SlotCount(CDFiles);
  CDFiles.Packets[size_t(slot)].Size = int32_t(fill_);
  CDFiles.Packets[size_t(slot)].FileId = fileId;
  ++CDFiles.PacketCount;
  producedBlocks_ += BlocksOf(fill_);
  open_ = CDFiles.Packets[size_t((slot + 1) % SlotCount(CDFiles))].Data;
  fill_ = 0;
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
