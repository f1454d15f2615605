/*
 * Runs the packet ring's producer thread against a consumer in the test and compares the streamed
 * bytes with the header and files they were made from. Both sides share the engine's compilation,
 * reached through cd(), whose counters and flags the tests also set and read directly. A run fills
 * the engine, starts the producer, calls WaitForStart and then takes packets until kStreamEnded.
 * The producer has to be joined before the compilation is cleared for another run.
 */
#include "stream/Cache.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ImageFixture.h"
#include "iso/ISO9660.h"

namespace kel {
namespace {

using namespace test;

// The producer on its own, with the test as the consumer.
class RingTest : public ::testing::Test {
 protected:
  RingTest() { engine.ClearAll(); }
  // A producer waiting on a full ring does not end by itself, so the abort comes before the join.
  // Both come before the engine that the thread works on is destroyed. A test that has joined
  // already leaves nothing joinable here.
  ~RingTest() override {
    AbortRun(cd());
    if (cd().hCacheThread.joinable()) cd().hCacheThread.join();
  }
  TCDFiles& cd() { return engine.Compilation(); }
  // Returns the header it streams.
  std::string StartProducer() {
    // The header is generated from the prepared compilation, so Prepare comes first. Aborted is
    // cleared before the thread exists, so that the producer cannot start on a flag left set by an
    // earlier abort.
    engine.Prepare();
    std::vector<uint8_t> header = GenerateHeader(cd());
    cd().Aborted = false;
    TCacheThread::Create(cd(), BuildImageHeader(cd()));
    return std::string(header.begin(), header.end());
  }
  // Takes every packet to the end of the stream.
  std::vector<std::string> TakeAll() {
    std::vector<std::string> packets;
    const uint8_t* data = nullptr;
    int32_t fileId = 0;
    // The result is a byte count or one of two sentinels, and data is read only once both are
    // ruled out. The bytes are copied at once because the producer reuses the ring's memory.
    for (uint32_t n = TakePacket(cd(), data, fileId); n != kStreamEnded; n = TakePacket(cd(), data, fileId)) {
      if (n == kNoPacketYet)
        WaitForPacket(cd());
      else
        packets.emplace_back(reinterpret_cast<const char*>(data), n);
    }
    return packets;
  }
  ROVERoderaZav engine{nullptr};
};

// 2 MiB in 32 packets makes 64 KiB each, or 32 blocks of 2048 bytes. The size is set once, so the
// MaxPackets check in the second round also shows that ClearAll keeps it.
TEST_F(RingTest, A2MiBRingWaitsAt32HeaderPacketsOr31DataPackets) {
  engine.SetCacheSize(2);
  struct Case {
    bool bigHeader;
    int32_t waitsAt;
  } cases[] = {{false, 31}, {true, 32}};
  for (const Case& c : cases) {
    engine.ClearAll();
    if (c.bigHeader) {
      // Long Joliet names of empty files make a header of more than 32 packets.
      for (int i = 0; i < 12000; ++i) {
        // Each long name has 90 + 12 = 102 characters, 204 bytes in Joliet's two-byte form. 12000
        // of them take 2,448,000 bytes, more than the ring's 2,097,152. The files are empty, so
        // the producer fills the ring with header packets alone.
        char shortName[24];
        std::snprintf(shortName, sizeof shortName, "F%07d.TXT", i);
        std::u16string name = std::u16string(90, u'n') + platform::AnsiToWide(shortName);
        AddMemoryFile(engine, u"\\", name, 0, 'm', platform::AnsiToWide(shortName));
      }
    } else {
      AddMemoryFile(engine, u"\\", u"data.bin", 8 << 20);
    }
    StartProducer();
    // PacketCount is read right after this returns, with no packet taken, so the test relies on
    // the start being reported only once the ring has filled to its limit.
    ASSERT_TRUE(WaitForStart(cd()));
    EXPECT_EQ(cd().MaxPackets, 32);
    EXPECT_EQ(cd().PacketCount, c.waitsAt) << c.bigHeader;
    // An abort ends the waiting producer.
    AbortRun(cd());
    cd().hCacheThread.join();
    EXPECT_TRUE(cd().CacheThreadTerminated);
    const uint8_t* data;
    int32_t id;
    // Packets were queued and none was taken, yet after the abort the consumer is told that the
    // stream has ended.
    EXPECT_EQ(TakePacket(cd(), data, id), kStreamEnded);
  }
}

// No thread runs here: the fields alone decide the answer. With blocks still to come an empty ring
// means wait; with none left it means the end, even though Finished is still false.
TEST_F(RingTest, TakeFirstTellsAnEmptyRingFromAnEndedStream) {
  cd().RemainingBlocks = 10;
  cd().Finished = false;
  cd().Aborted = false;
  const uint8_t* data;
  int32_t id;
  EXPECT_EQ(TakePacket(cd(), data, id), kNoPacketYet);
  cd().RemainingBlocks = 0;
  EXPECT_EQ(TakePacket(cd(), data, id), kStreamEnded);
}

TEST_F(RingTest, StreamHoldsTheHeaderThenEveryFileOnItsBlocks) {
  TempDir dir;
  std::string a = Pattern(70000, 1), b = Pattern(5, 2);
  WriteFile(dir / "a.bin", a);
  WriteFile(dir / "b.bin", b);
  engine.InsertFileW(u"\\", Wide(dir / "a.bin"));
  engine.InsertFileW(u"\\", Wide(dir / "b.bin"));
  std::string header = StartProducer();
  ASSERT_TRUE(WaitForStart(cd()));
  std::string image;
  for (const std::string& p : TakeAll()) image += p;
  EXPECT_EQ(image.size(), size_t(engine.ImageSize()) * 2048);
  EXPECT_EQ(image.substr(0, header.size()), header);
  uint32_t first = cd().FirstDataSector;
  EXPECT_EQ(image.substr(first * 2048, a.size()), a);
  // 70000 bytes need 35 blocks (71,680 bytes), so 1,680 zeros follow a.bin and b.bin starts at
  // block first + 35.
  EXPECT_EQ(image.substr(first * 2048 + a.size(), 35 * 2048 - a.size()), std::string(35 * 2048 - a.size(), '\0'));
  EXPECT_EQ(image.substr((first + 35) * 2048, 5), b);
  EXPECT_EQ(image.find_first_not_of('\0', (first + 35) * 2048 + 5), std::string::npos);
}

// A compilation's stream starts with its header: a producer given none has nothing to stream.
TEST_F(RingTest, ACompilationWithoutItsHeaderFailsAsNotPrepared) {
  AddMemoryFile(engine, u"\\", u"a.txt", 10);
  engine.Prepare();
  cd().Aborted = false;
  TCacheThread::Create(cd());
  EXPECT_FALSE(WaitForStart(cd()));
  // The error is read only after the producer has ended, so it is the run's final result.
  WaitForProducerEnd(cd());
  EXPECT_EQ(cd().ErrorNumber, kErrorNotPrepared);
}

TEST_F(RingTest, AnImageFileIsCarriedInPacketsWithItsLastBlockPadded) {
  TempDir dir;
  // 10,000,000 bytes round up to 4883 blocks. At 32 blocks a packet that is 152 full packets and
  // one of 19 blocks: 38,912 bytes, of which the last 384 are padding.
  std::string bytes = Pattern(10000000, 3);
  WriteFile(dir / "old.iso", bytes);
  cd().ISOImage = platform::OpenFile(Wide(dir / "old.iso"), platform::FileMode::ReadExisting);
  cd().BurnISOImage = true;
  cd().Aborted = false;
  TCacheThread::Create(cd());
  ASSERT_TRUE(WaitForStart(cd()));
  std::vector<std::string> packets = TakeAll();
  EXPECT_EQ(cd().TotalImageSize, 4883u);
  ASSERT_EQ(packets.size(), 153u);
  EXPECT_EQ(packets.back().size(), 38912u);  // 38,528 bytes and the rest of their block
  std::string all;
  for (const std::string& p : packets) all += p;
  EXPECT_EQ(all.substr(0, bytes.size()), bytes);
  EXPECT_EQ(all.substr(bytes.size()), std::string(384, '\0'));
  cd().BurnISOImage = false;
}

// A consumer that waits after every packet, while the producer fills the ring around it six times
// over, gets every byte in order.
TEST_F(RingTest, AConsumerThatWaitsAfterEveryPacketGetsEveryByteInOrder) {
  engine.SetCacheSize(2);
  TempDir dir;
  std::string bytes = Pattern(12 << 20, 4);  // six rings' worth
  WriteFile(dir / "big.bin", bytes);
  engine.InsertFileW(u"\\", Wide(dir / "big.bin"));
  std::string header = StartProducer();
  ASSERT_TRUE(WaitForStart(cd()));
  std::string image;
  const uint8_t* data = nullptr;
  int32_t fileId = 0;
  for (uint32_t n = TakePacket(cd(), data, fileId); n != kStreamEnded; n = TakePacket(cd(), data, fileId)) {
    if (n != kNoPacketYet) image.append(reinterpret_cast<const char*>(data), n);
    WaitForPacket(cd());
  }
  ASSERT_EQ(image.size(), size_t(engine.ImageSize()) * 2048);
  EXPECT_EQ(image.substr(0, header.size()), header);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 12 MiB strings.
  EXPECT_TRUE(image.substr(size_t(cd().FirstDataSector) * 2048, bytes.size()) == bytes);
}

// The chunks a memory file is asked for depend on the room left in the open packet.
TEST_F(RingTest, MemoryFileChunksFollowTheRoomOfTheOpenPacket) {
  // The target's 3000 bytes occupy two blocks, 4096 bytes. After 16384 bytes the packet has 4096
  // left, so one call takes them all; after 18432 it has 2048 left, and the second block is asked
  // for at position 2048 in the next packet.
  struct Case {
    int64_t before;  // bytes of a file streamed first; the 150-block header leaves 20480 free
    std::vector<std::pair<uint32_t, uint32_t>> calls;
  } cases[] = {{16384, {{0, 4096}}}, {18432, {{0, 2048}, {2048, 2048}}}};
  for (const Case& c : cases) {
    engine.ClearAll();
    AddMemoryFile(engine, u"\\", u"before.bin", c.before);
    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    engine.InsertMemoryFileW(u"\\", FindData(u"target.bin", 3000),
                             [&](TObject*, pFileEntry, uint32_t position, void* buffer, uint32_t& size) {
                               std::lock_guard<std::mutex> lock(m);
                               calls.emplace_back(position, size);
                               // The size asked for counts whole blocks and can pass the end of
                               // the file, so the fill stops at byte 3000. The call at position
                               // 2048 writes 952 bytes, and the rest must come out as zeros.
                               std::memset(buffer, 't', std::min<uint32_t>(size, 3000 - position));
                             });
    StartProducer();
    ASSERT_TRUE(WaitForStart(cd()));
    std::string image;
    for (const std::string& p : TakeAll()) image += p;
    EXPECT_EQ(calls, c.calls) << c.before;
    size_t at = size_t(cd().FirstDataSector) * 2048 + size_t(c.before);
    EXPECT_EQ(image.substr(at, 3000), std::string(3000, 't'));
    EXPECT_EQ(image.substr(at + 3000, 1096), std::string(1096, '\0'));
    // The callback holds references to this round's mutex and vector, so the thread has to be gone
    // before they are destroyed and before the next ClearAll.
    cd().hCacheThread.join();
  }
}

}  // namespace
}  // namespace kel
