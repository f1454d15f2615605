// The questions to the drive, against the virtual recorder: what each medium kind and state answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// Drives the engine against a simulated recorder and checks both its answers and the commands it
// sends. A test builds a VirtualDrive of one medium kind, brings the disc into a state by
// recording, formatting or closing, and then asks the engine. The recorder's fault switches make
// it refuse certain commands, while the spy keeps the sent commands and can alter or replace
// replies. Order matters throughout: write parameters come before writing and closing, and a fault
// has to be set before the question it should affect.
constexpr uint32_t kCDCapacity = 359849, kDVDPlusCapacity = 2295104;

// Records `blocks` blocks at the next writable address of the open track.
void Record(TSCSIDevice& d, uint32_t lba, uint32_t blocks, uint8_t fill = 0x5A) {
  // One buffer of 16 blocks serves the whole run, since the blocks all carry the same fill byte.
  std::vector<uint8_t> data(16 * 2048, fill);
  for (uint32_t done = 0; done < blocks;) {
    // The last write is cut to what remains: 300 blocks go out as 18 writes of 16 and one of 12.
    uint16_t n = uint16_t(std::min<uint32_t>(16, blocks - done));
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with a
    // partly recorded track.
    ASSERT_TRUE(Write10(d, lba + done, n, data.data(), n * 2048u)) << "block " << lba + done;
    done += n;
  }
}

// One closed session of `blocks` blocks, appendable unless `finalize`.
void RecordSession(TSCSIDevice& d, TMedium m, uint32_t blocks, bool finalize) {
  // The multi-session setting has to reach the drive before the session is closed, because the
  // close then either leaves the disc appendable or finalises it.
  ASSERT_TRUE(SetWriteParameters(d, false, false, m, !finalize));
  // Track number 255 asks for the track still open for writing; the reply lands in
  // d.TrackInformation, from which the next line takes its start address.
  ASSERT_TRUE(ReadTrackInformation(d, 255));
  Record(d, d.TrackInformation.NextWritableAddress, blocks);
  // The track is closed first and the session that contains it second.
  EXPECT_TRUE(CloseTrackOrSession(d, true, false, 0));
  EXPECT_TRUE(CloseTrackOrSession(d, false, false, 0));
}

TEST(DriveQueries, BlankCDRIsWritableWithTheInvisibleTracksBlocks) {
  VirtualDrive v(TVirtualKind::CDR);
  EXPECT_EQ(v.engine.DiscIs(), mtCDR);
  EXPECT_TRUE(v.engine.Writable());
  EXPECT_EQ(v.engine.SessionsOnDisc(), 0);
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), kCDCapacity);
  EXPECT_EQ(v.engine.TotalBlocksOnDisc(), kCDCapacity);
}

TEST(DriveQueries, FinalisedCDRIsNotWritable) {
  VirtualDrive v(TVirtualKind::CDR);
  RecordSession(v.device(), mtCDR, 300, true);
  EXPECT_FALSE(v.engine.Writable());
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), 0u);
  EXPECT_EQ(v.engine.SessionsOnDisc(), 1);
}

TEST(DriveQueries, AppendableCDRStartsItsSecondSessionBehindTheLeadOutAndLeadIn) {
  VirtualDrive v(TVirtualKind::CDR);
  RecordSession(v.device(), mtCDR, 300, false);
  EXPECT_TRUE(v.engine.Writable());
  EXPECT_EQ(v.engine.SessionsOnDisc(), 1);
  ASSERT_TRUE(ReadTrackInformation(v.device(), 255));
  // The sum is 11700: 300 recorded blocks, 6750 for the first lead-out, 4500 for the next lead-in
  // and 150 for the pregap.
  EXPECT_EQ(v.device().TrackInformation.NextWritableAddress, 300u + 6750 + 4500 + 150);
  EXPECT_EQ(v.device().TrackInformation.TrackNumber, 2);
  RecordSession(v.device(), mtCDR, 100, false);
  EXPECT_EQ(v.engine.SessionsOnDisc(), 2);
  ASSERT_TRUE(ReadTrackInformation(v.device(), 255));
  // Lead-outs after the first take 2250 blocks instead of 6750, so the third session starts at
  // 18700.
  EXPECT_EQ(v.device().TrackInformation.NextWritableAddress, 11700u + 100 + 2250 + 4500 + 150);
}

TEST(DriveQueries, WithoutTrackInformationSessionsStartWhereTheTOCSays) {
  VirtualDrive v(TVirtualKind::CDR);
  RecordSession(v.device(), mtCDR, 300, false);
  RecordSession(v.device(), mtCDR, 100, false);
  std::vector<uint32_t> fromTrackInformation, fromTOC;
  for (std::vector<uint32_t>* starts : {&fromTrackInformation, &fromTOC}) {
    // The list being filled selects the pass: the first has track information, the second does
    // not. The fault stays set after the loop, so the checks below it also run on the TOC alone.
    v.recorder->Faults().noTrackInformation = starts == &fromTOC;
    for (uint8_t session : {1, 2}) {
      uint32_t start = UINT32_MAX;
      EXPECT_TRUE(SessionStart(v.device(), session, start)) << int(session);
      starts->push_back(start);
    }
  }
  EXPECT_EQ(fromTrackInformation, (std::vector<uint32_t>{0, 11700}));
  EXPECT_EQ(fromTOC, fromTrackInformation);
  // The last session from the session format alone; an earlier one from its track in the TOC.
  v.spy->sent.clear();
  uint32_t start = 0;
  ASSERT_TRUE(SessionStart(v.device(), 2, start));
  auto asked = v.spy->With(op::READ_TOC);
  ASSERT_EQ(asked.size(), 1u);
  // Format 1 of READ TOC returns the session information, which names the first track of the last
  // session and its start. That is enough for session 2, so one command suffices.
  EXPECT_EQ(asked[0].cdb[2], 1);
  ASSERT_TRUE(SessionStart(v.device(), 1, start));
  asked = v.spy->With(op::READ_TOC);
  // The spy's list keeps growing, so three means one command from the earlier call and two from
  // this one: the session information again, then the TOC proper (format 0) starting at track 1.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].cdb[2], 0);
  EXPECT_EQ(asked[2].cdb[6], 1);
  // Only two sessions exist, so asking for a third has to fail rather than return the last one.
  EXPECT_FALSE(SessionStart(v.device(), 3, start));
}

TEST(DriveQueries, WithoutGetConfigurationTheATIPTellsCDRWFromCDR) {
  struct Case {
    TVirtualKind kind;
    bool atip;
    TMedium expected;
  };
  // The last two cases make the ATIP unreadable and still expect the right medium, so a failed
  // ATIP must not turn a CD-RW into a CD-R.
  for (Case c : {Case{TVirtualKind::CDRW, true, mtCDRW}, Case{TVirtualKind::CDR, true, mtCDR},
                 Case{TVirtualKind::CDRW, false, mtCDRW}, Case{TVirtualKind::CDR, false, mtCDR}}) {
    VirtualDrive v(c.kind);
    v.recorder->Faults().noGetConfiguration = true;
    v.recorder->Faults().atipReadable = c.atip;
    EXPECT_EQ(v.engine.DiscIs(), c.expected) << VirtualKindName(c.kind) << " atip " << c.atip;
    // Readable or not, the ATIP is requested once per question; a refusal is not retried.
    EXPECT_EQ(v.spy->With(op::READ_TOC).size(), 1u);
  }
}

// Without GET CONFIGURATION a medium is taken for the kind its ATIP or its DVD or BD structure
// shows (a CD without ATIP, shown to be neither, by its disc information: see the test above); a
// DVD-RW keeps its recording mode to itself.
TEST(DriveQueries, WithoutGetConfigurationEachKindIsWhatItsStructureShows) {
  const std::pair<TVirtualKind, TMedium> cases[] = {
      {TVirtualKind::CDR, mtCDR},           {TVirtualKind::CDRW, mtCDRW},         {TVirtualKind::DVDROM, mtDVDROM},
      {TVirtualKind::DVDR, mtDVDR},         {TVirtualKind::DVDRW, mtDVDRW},       {TVirtualKind::DVDRWRO, mtDVDRW},
      {TVirtualKind::DVDPLUSR, mtDVDPLUSR}, {TVirtualKind::DVDPLUSRDL, mtDVDPLUSRDL},
      {TVirtualKind::DVDPLUSRW, mtDVDPLUSRW}, {TVirtualKind::DVDRAM, mtDVDRAM}, {TVirtualKind::BDR, mtBDRSR},
      {TVirtualKind::BDRE, mtBDRE},
  };
  for (auto [kind, medium] : cases) {
    VirtualDrive v(kind);
    v.recorder->Faults().noGetConfiguration = true;
    EXPECT_EQ(v.engine.DiscIs(), medium) << VirtualKindName(kind);
    EXPECT_TRUE(v.device().ProfileRefused) << VirtualKindName(kind);
  }
}

// A drive that takes GET CONFIGURATION only with a short allocation length gives its current
// profile in the header; one whose other answers show nothing leaves the kind unknown.
TEST(DriveQueries, ARefusedGetConfigurationIsAskedShortThenTheKindIsShownOrUnknown) {
  VirtualDrive shortOnly(TVirtualKind::DVDPLUSR);
  shortOnly.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (srb.CDBByte[0] != op::GET_CONFIGURATION || GetBE16(srb.CDBByte + 7) <= 8) return false;
    AnswerSense(srb, r, 5, 0x24, 0);
    return true;
  };
  EXPECT_EQ(shortOnly.engine.DiscIs(), mtDVDPLUSR);
  EXPECT_FALSE(shortOnly.device().ProfileRefused);

  VirtualDrive silent(TVirtualKind::DVDPLUSR);
  silent.recorder->Faults().noGetConfiguration = true;
  silent.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (srb.CDBByte[0] != op::READ_DISC_STRUCTURE) return false;
    AnswerSense(srb, r, 3, 0x11, 0);  // unrecovered read error: nothing shown either way
    return true;
  };
  EXPECT_EQ(silent.engine.DiscIs(), mtUNKNOWN);
  EXPECT_TRUE(silent.device().ProfileRefused);
}

TEST(DriveQueries, EveryProfileMapsToItsMediumAndOthersAreUnknown) {
  struct Case {
    uint16_t profile;
    TMedium medium;
  };
  const Case cases[] = {{0x0008, mtCDROM},    {0x000A, mtCDRW},      {0x0013, mtDVDRWRO}, {0x0014, mtDVDRWSR},
                        {0x002B, mtDVDPLUSRDL}, {0x0042, mtBDRRR},   {0x0052, mtHDDVDRAM}, {0x0022, mtDDCDRW},
                        {0x0015, mtUNKNOWN},  {0x0016, mtUNKNOWN},   {0xFFFF, mtUNKNOWN}};
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  for (const Case& c : cases) {
    // The hook overwrites the current profile, bytes 6 and 7 of the GET CONFIGURATION header, in
    // an otherwise genuine reply. One DVD+R drive can thus pose as any medium in the table.
    v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
      if (srb.CDBByte[0] == op::GET_CONFIGURATION) PutBE16(srb.SRB_BufPointer + 6, c.profile);
    };
    EXPECT_EQ(v.engine.DiscIs(), c.medium) << std::hex << c.profile;
  }
}

TEST(DriveQueries, EachKindAnswersItsMediumAndState) {
  struct Case {
    TVirtualKind kind;
    TMedium medium;
    bool writable, erasable;
    int32_t sessions;
  };
  // New rewritable media differ in their session count: DVD-RW in restricted overwrite, DVD-RAM
  // and BD-RE answer one session before anything is recorded, whereas CD-RW, sequential DVD-RW and
  // DVD+RW answer none.
  const Case cases[] = {
      {TVirtualKind::CDROM, mtCDROM, false, false, 1},        {TVirtualKind::CDR, mtCDR, true, false, 0},
      {TVirtualKind::CDRW, mtCDRW, true, true, 0},            {TVirtualKind::DVDROM, mtDVDROM, false, false, 1},
      {TVirtualKind::DVDR, mtDVDR, true, false, 0},           {TVirtualKind::DVDRW, mtDVDRWSR, true, true, 0},
      {TVirtualKind::DVDRWRO, mtDVDRWRO, true, true, 1},      {TVirtualKind::DVDPLUSR, mtDVDPLUSR, true, false, 0},
      {TVirtualKind::DVDPLUSRDL, mtDVDPLUSRDL, true, false, 0}, {TVirtualKind::DVDPLUSRW, mtDVDPLUSRW, true, true, 0},
      {TVirtualKind::DVDRAM, mtDVDRAM, true, true, 1},        {TVirtualKind::BDR, mtBDRSR, true, false, 0},
      {TVirtualKind::BDRE, mtBDRE, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VirtualKindName(c.kind));
    std::string dir = TempDir(VirtualKindName(c.kind));
    // Read-only kinds cannot be filled through the drive, so their image of 40 blocks is written
    // before the drive opens it. The other kinds are given a path where no image has been made.
    if (c.kind == TVirtualKind::CDROM || c.kind == TVirtualKind::DVDROM) {
      std::vector<uint8_t> content(40 * 2048, 1);
      FILE* f = std::fopen((dir + "/disc.img").c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    VirtualDrive v(c.kind, dir + "/disc.img");
    EXPECT_TRUE(v.engine.TestUnitReady());
    EXPECT_EQ(v.engine.DiscIs(), c.medium);
    EXPECT_EQ(v.engine.Writable(), c.writable);
    EXPECT_EQ(v.engine.Erasable(), c.erasable);
    EXPECT_EQ(v.engine.SessionsOnDisc(), c.sessions);
    EXPECT_TRUE(v.engine.DeviceIsBurner());
  }
}

// Writes an ISO 9660 volume descriptor of `type` declaring `blocks` blocks at `lba`.
void PutVolumeDescriptor(TSCSIDevice& d, uint32_t lba, uint8_t type, uint32_t blocks) {
  uint8_t block[2048] = {};
  block[0] = type;
  std::memcpy(block + 1, "CD001", 5);
  block[6] = 1;
  // The volume size is stored low byte first at offset 80: 1000 becomes E8 03 00 00. The
  // big-endian copy that ISO 9660 puts behind it stays zero.
  for (int i = 0; i < 4; ++i) block[80 + i] = uint8_t(blocks >> (8 * i));
  ASSERT_TRUE(Write10(d, lba, 1, block, 2048));
}

TEST(DriveQueries, DVDPlusRWVolumeSizeComesFromTheSupplementaryDescriptor) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  // An unformatted DVD+RW refuses writes, so the descriptors can only be placed after this.
  ASSERT_TRUE(FormatUnit(v.device(), kFormatUnitByte1, kFormatDVDPlusRW, sizeof kFormatDVDPlusRW));
  // The two descriptors disagree on purpose, 999 in the primary and 1000 in the supplementary one,
  // so the result shows which was used.
  PutVolumeDescriptor(v.device(), 16, 1, 999);
  PutVolumeDescriptor(v.device(), 17, 2, 1000);
  EXPECT_EQ(ExistingVolumeSize(v.device()), 1000u);
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), kDVDPlusCapacity - 1000);
}

TEST(DriveQueries, UnformattedDVDPlusRWRefusesWritesUntilFormatted) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  uint8_t block[2048] = {};
  EXPECT_FALSE(Write10(v.device(), 0, 1, block, 2048));
  // DeviceError joins the two sense codes, ASC in the high byte and ASCQ in the low one: 30h and
  // 05h give 3005h.
  EXPECT_EQ(v.device().DeviceError, 0x3005);
  ASSERT_TRUE(FormatUnit(v.device(), kFormatUnitByte1, kFormatDVDPlusRW, sizeof kFormatDVDPlusRW));
  EXPECT_TRUE(Write10(v.device(), 0, 1, block, 2048));
}

TEST(DriveQueries, SetDeviceSpeedSendsFFFFForZeroAndKeepsTheAskedValues) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  v.engine.SetDeviceSpeed(0, 0);
  auto sent = v.spy->With(op::SET_CD_SPEED);
  ASSERT_EQ(sent.size(), 1u);
  // Bytes 2 and 3 carry the read speed, 4 and 5 the write speed; FFFFh asks the drive for its
  // maximum.
  EXPECT_EQ(std::vector<uint8_t>(sent[0].cdb.begin(), sent[0].cdb.begin() + 6),
            (std::vector<uint8_t>{0xBB, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sent[0].cdb.size(), 12u);
  v.engine.SetDeviceSpeed(0, 5540);
  EXPECT_EQ(v.device().WriteSpeed, 5540);
  // The stored value stays the zero that was asked for, not the FFFFh put into the command.
  EXPECT_EQ(v.device().ReadSpeed, 0);
  EXPECT_EQ(v.engine.WriteSpeed(), 5540);
  EXPECT_EQ(v.engine.MaxWriteSpeed(), 22160);
}

// Returns a byte of the write parameters page in the latest MODE SELECT, so it can be called after
// each change. The offset counts from the page start, behind the 8-byte mode header. If nothing
// was sent, the test fails and 0 is returned instead of reading an empty list.
uint8_t SentPageByte(const SpyTransport& spy, int offset) {
  auto sent = spy.With(op::MODE_SELECT_10);
  EXPECT_FALSE(sent.empty());
  return sent.empty() ? 0 : sent.back().dataOut.at(size_t(8 + offset));
}

TEST(DriveQueries, DVDRWriteParametersUseFixedPacketsAndMultiSession) {
  VirtualDrive v(TVirtualKind::DVDR);
  ASSERT_TRUE(SetWriteParameters(v.device(), false, false, mtDVDR, true));
  auto sent = v.spy->With(op::MODE_SELECT_10);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t>& page = sent[0].dataOut;
  // The length is 60 bytes: the 8-byte header, two bytes for page code and page length, and the
  // 32h bytes that the page length counts.
  ASSERT_EQ(page.size(), 8u + 0x32 + 2);
  EXPECT_EQ(page[8], 0x05);
  EXPECT_EQ(page[8 + 2] & 0x0F, 0);        // incremental
  EXPECT_EQ(page[8 + 2] & 0x20, 0x20);     // link size valid
  EXPECT_EQ(page[8 + 3], 0xC0 | 0x20 | 5); // multi-session 11b, fixed packets, track mode 5
  EXPECT_EQ(page[8 + 4], 8);
  EXPECT_EQ(page[8 + 5], 16);
  // The packet size is 16 blocks, the 32 KB that make up one DVD error correction block.
  EXPECT_EQ(GetBE32(&page[8 + 10]), 16u);
  EXPECT_EQ(GetBE16(&page[8 + 14]), 150u);
  EXPECT_EQ(page[8 + 2] & 0x40, 0);  // no BUFE for BurnProof false
  // Without multi-session the next close of the session finalises the disc.
  ASSERT_TRUE(SetWriteParameters(v.device(), false, false, mtDVDR, false));
  EXPECT_EQ(SentPageByte(*v.spy, 3), 0x20 | 5);
}

TEST(DriveQueries, BUFEFollowsBurnProofAndTheDrivesSupport) {
  // The medium is passed as an argument, so one CD-R drive can serve for checking the page built
  // for all these kinds.
  for (TMedium m : {mtCDR, mtCDRW, mtDVDR, mtDVDRWSR, mtDVDRWRO, mtDVDPLUSR, mtDVDPLUSRW, mtDVDPLUSRDL, mtDVDRAM,
                    mtBDRSR, mtBDRE}) {
    VirtualDrive v(TVirtualKind::CDR);
    ASSERT_TRUE(SetWriteParameters(v.device(), false, false, m, true));
    EXPECT_EQ(SentPageByte(*v.spy, 2) & 0x40, 0) << MediumName(m);
  }
  VirtualDrive withBurnProof(TVirtualKind::CDR);
  ASSERT_TRUE(SetWriteParameters(withBurnProof.device(), false, true, mtCDR, true));
  EXPECT_EQ(SentPageByte(*withBurnProof.spy, 2) & 0x40, 0x40);
  EXPECT_EQ(SentPageByte(*withBurnProof.spy, 3) & 0xC0, 0xC0);
  VirtualDrive without(TVirtualKind::CDR);
  without.recorder->Faults().noBurnProof = true;
  // The capabilities are kept from an earlier read, so the new fault shows only after they are
  // read again.
  ReadCapabilities(without.device());
  ASSERT_TRUE(SetWriteParameters(without.device(), false, true, mtCDR, false));
  EXPECT_EQ(SentPageByte(*without.spy, 2) & 0x40, 0);
  EXPECT_EQ(SentPageByte(*without.spy, 3) & 0xC0, 0x00);
}

TEST(DriveQueries, DVDPlusRWithoutMultiSessionDropsFixedPackets) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  ASSERT_TRUE(SetWriteParameters(v.device(), false, false, mtDVDPLUSR, false));
  // 22h is the link-size-valid bit 20h plus write type 2; the test write further down adds 10h and
  // gives 32h.
  EXPECT_EQ(SentPageByte(*v.spy, 2), 0x22);
  EXPECT_EQ(SentPageByte(*v.spy, 3), 0x04);
  EXPECT_EQ(SentPageByte(*v.spy, 5), 0);
  // A DVD+R drive has no test write: it refuses the page that asks for one.
  EXPECT_FALSE(SetWriteParameters(v.device(), true, false, mtDVDPLUSR, true));
  EXPECT_EQ(v.device().DeviceError, 0x2600);
  // The spy records the page even though the drive refused it, so its content can still be
  // checked: E4h is multi-session C0h, fixed packets 20h and track mode 4.
  EXPECT_EQ(SentPageByte(*v.spy, 2), 0x32);
  EXPECT_EQ(SentPageByte(*v.spy, 3), 0xE4);
  EXPECT_EQ(SentPageByte(*v.spy, 5), 16);
}

TEST(DriveQueries, BMWriteSpeedAnswersTheFigureOfItsPreviousCall) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  ResetTransferSamples(v.device());
  EXPECT_EQ(CurrentTransferRate(v.device()), 0u);
  Record(v.device(), 0, 64);
  // The first call works out a rate but returns the figure held before it, which is 0; the second
  // returns that rate. With no writes in between, the third gives the same value again.
  uint16_t first = v.engine.BMWriteSpeed();
  uint16_t second = v.engine.BMWriteSpeed();
  EXPECT_EQ(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_EQ(v.engine.BMWriteSpeed(), second);
  // Record splits 64 blocks into four writes of 16, hence four samples and 131072 bytes.
  EXPECT_EQ(v.device().bmWCounter, 4);
  EXPECT_EQ(v.device().bmWSize, 64.0 * 2048);
}

TEST(DriveQueries, CapabilitiesAndLogSwitches) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  EXPECT_TRUE(v.engine.DeviceCan(1));
  EXPECT_TRUE(v.engine.DeviceCan(26));
  EXPECT_TRUE(v.engine.DeviceCan(42));
  EXPECT_FALSE(v.engine.DeviceCan(9));  // no HD DVD
  EXPECT_FALSE(v.engine.DeviceCan(15));
  EXPECT_FALSE(v.engine.DeviceCan(0));
  // No log is running yet, so switching it off answers false; after 72 has started it, 73 answers
  // true once and then false again.
  EXPECT_FALSE(v.engine.DeviceCan(73));
#ifdef _WIN32
  // Windows keeps the log at its fixed place.
  std::string logPath = platform::DefaultDriveLogPath();
#else
  std::string dir = TempDir("log");
  SetEnv("XDG_STATE_HOME", dir);
  std::string logPath = dir + "/zevur.elg";
#endif
  EXPECT_TRUE(v.engine.DeviceCan(72));
  // One command is sent while the log runs, so that there is a line to find.
  v.engine.TestUnitReady();
  EXPECT_TRUE(v.engine.DeviceCan(73));
  EXPECT_FALSE(v.engine.DeviceCan(73));
#ifndef _WIN32
  SetEnv("XDG_STATE_HOME", "");
#endif
  FILE* f = std::fopen(logPath.c_str(), "rb");
  ASSERT_TRUE(f);
  char text[512] = {};
  // One byte is held back from the read, and the version line and the command must both lie within
  // these first 511 bytes.
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::string log(text, n);
  EXPECT_EQ(log.rfind(v.engine.Version() + "\r\n", 0), 0u);
  EXPECT_NE(log.find("TEST UNIT READY        (00) {40:06}"), std::string::npos);
}

// The MODE SENSE requests of page 2Ah sent: with default values, with current values.
std::pair<size_t, size_t> CapabilityRequests(const SpyTransport& spy) {
  std::pair<size_t, size_t> n;
  for (const SentCommand& c : spy.With(op::MODE_SENSE_10)) {
    // The top two bits of this byte choose which values are wanted: 80h for defaults, 00h for
    // current ones. Page 2Ah therefore appears as AAh or 2Ah.
    if (c.cdb[2] == 0xAA) ++n.first;
    if (c.cdb[2] == 0x2A) ++n.second;
  }
  return n;
}

TEST(DriveQueries, ADriveWithoutDefaultValuesGivesItsCapabilitiesFromTheCurrentOnesAskedOnce) {
  VirtualDrive answering(TVirtualKind::DVDR);
  VirtualDrive refusing(TVirtualKind::DVDR);
  refusing.recorder->Faults().noModeDefaults = true;
  ASSERT_TRUE(refusing.engine.SelectDevice(0));  // reads the capabilities again, now refused
  for (VirtualDrive* v : {&answering, &refusing}) {
    SCOPED_TRACE(v == &refusing ? "refusing" : "answering");
    for (uint8_t id : {1, 2, 3, 4, 21, 22, 23, 24, 41, 42}) EXPECT_TRUE(v->engine.DeviceCan(id)) << int(id);
    EXPECT_EQ(v->engine.DeviceMaxReadSpeed(), answering.engine.DeviceMaxReadSpeed());
    EXPECT_EQ(v->engine.DeviceMaxWriteSpeed(), answering.engine.DeviceMaxWriteSpeed());
    EXPECT_GT(v->engine.MaxWriteSpeed(), 0);
    EXPECT_EQ(v->engine.ReadSpeed(), v->engine.DeviceMaxReadSpeed());
  }
  // The refused request is made once per selection; every later question goes to the current values.
  auto [defaults, current] = CapabilityRequests(*refusing.spy);
  EXPECT_EQ(defaults, 1u);
  // Six matches one request from the selection plus the five speed questions put to this drive in
  // the loop; the DeviceCan calls are answered from the stored capabilities.
  EXPECT_EQ(current, 6u);
  // A drive that answers both is asked both for each question.
  auto [answeredDefaults, answeredCurrent] = CapabilityRequests(*answering.spy);
  EXPECT_EQ(answeredDefaults, answeredCurrent);
  EXPECT_GT(answeredDefaults, 5u);

  // Refusing both leaves no capabilities and no speeds.
  refusing.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    // Returning false hands the command on to the recorder; returning true means the hook has
    // answered it.
    if (srb.CDBByte[0] != op::MODE_SENSE_10) return false;
    AnswerSense(srb, r, 5, 0x24, 0);
    return true;
  };
  EXPECT_FALSE(ReadCapabilities(refusing.device()));
  EXPECT_FALSE(refusing.engine.DeviceCan(1));
  EXPECT_EQ(refusing.engine.DeviceMaxReadSpeed(), 0);
}

TEST(DriveQueries, OnlyAnIllegalRequestMakesTheDefaultValuesGoUnasked) {
  VirtualDrive v(TVirtualKind::DVDR);
  bool busyOnce = true;
  v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    // Only the first request for default values is answered as busy; busyOnce is captured by
    // reference so that the change lasts between calls.
    if (srb.CDBByte[0] != op::MODE_SENSE_10 || srb.CDBByte[2] != 0xAA || !busyOnce) return false;
    busyOnce = false;
    AnswerSense(srb, r, 2, 0x04, 0x01);  // becoming ready
    return true;
  };
  // A not-ready answer fails the whole read instead of falling back to the current values. The
  // next read asks for the defaults again, which makes two such requests, and the refusal flag
  // stays clear.
  EXPECT_FALSE(ReadCapabilities(v.device()));
  EXPECT_TRUE(ReadCapabilities(v.device()));
  EXPECT_EQ(CapabilityRequests(*v.spy).first, 2u);
  EXPECT_FALSE(v.device().CapabilityDefaultsRefused);
}

TEST(DriveQueries, BufferCapacityAndTrayCommands) {
  VirtualDrive v(TVirtualKind::DVDR);
  // The buffer figures below come from this reply, so it has to be fetched first.
  ASSERT_TRUE(ReadBufferCapacity(v.device()));
  EXPECT_EQ(v.engine.DeviceBufferSize(), 2u * 1024 * 1024);
  EXPECT_EQ(v.engine.DeviceBufferPosition(), 0u);
  EXPECT_TRUE(v.engine.LockMedium());
  EXPECT_FALSE(v.engine.EjectMedium(false));
  // 5302h is the sense code for medium removal prevented, caused by the lock just set.
  EXPECT_EQ(v.engine.ErrorNumber(), 0x5302u);
  EXPECT_TRUE(v.engine.UnlockMedium());
  EXPECT_TRUE(v.engine.EjectMedium(true));
  EXPECT_FALSE(v.engine.TestUnitReady());
  EXPECT_EQ(v.engine.ErrorStringW(), u"Hardware Error \\'14848");  // 3A00h, no medium
  // Fetching the error text clears the error, so the number has to be read before the text if both
  // are wanted.
  EXPECT_EQ(v.engine.ErrorNumber(), 0u);
  EXPECT_EQ(v.engine.DiscIs(), mtUNKNOWN);
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), 0u);
  EXPECT_TRUE(v.engine.UnlockDrive());
  EXPECT_TRUE(v.engine.LoadMedium(false));
  EXPECT_TRUE(v.engine.TestUnitReady());
  EXPECT_TRUE(v.engine.FlushCache());
  auto sent = v.spy->With(op::START_STOP_UNIT);
  // The refused eject counts as well, so index 1 is the successful eject and index 2 the load. In
  // byte 4, value 2 opens the tray and 3 closes it and starts the disc; bit 0 of byte 1 asks the
  // drive to answer at once.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].cdb[1], 1);
  EXPECT_EQ(sent[1].cdb[4], 2);
  EXPECT_EQ(sent[2].cdb[4], 3);
}

// The component's own questions wait out a drive at work as a recording does, and give up a drive
// that stays at work after one wait.
TEST(DriveQueries, TheComponentsQuestionsWaitOutADriveAtWork) {
  ScopedTestClock clock;
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  v.recorder->Faults().busyCommands = 3;
  EXPECT_TRUE(v.engine.TestUnitReady());
  v.recorder->Faults().busyCommands = 3;
  EXPECT_EQ(v.engine.DiscIs(), mtDVDPLUSR);
  int notReady = 3;
  v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (notReady-- <= 0) return false;
    AnswerSense(srb, r, 2, 0x04, 0x01);  // becoming ready
    return true;
  };
  EXPECT_EQ(v.engine.DiscIs(), mtDVDPLUSR);
  EXPECT_EQ(v.engine.FreeBlocksOnDisc(), kDVDPlusCapacity);

  v.recorder->Faults().busyCommands = UINT32_MAX;
  uint32_t before = clock.now;
  EXPECT_FALSE(v.engine.TestUnitReady());
  EXPECT_EQ(v.engine.DiscIs(), mtUNKNOWN);
  uint32_t waited = clock.now - before;
  EXPECT_GE(waited, 499900u);
  EXPECT_LT(waited, 2 * 500000u);
}

// GET CONFIGURATION of one feature that comes back with another feature, or with none, says
// nothing of the feature asked: neither without a medium (current profile 0) nor from a drive that
// answers every request with its whole list. The profile list says what the drive has.
TEST(DriveQueries, AFeatureCountsOnlyWhereTheDriveDescribesItOrListsItsProfile) {
  // Of a read-only drive (a BD-ROM drive): it reads BD and DVD+R/RW and writes nothing.
  auto expectReaderFlags = [](ROVERoderaZav& e, const char* what) {
    for (uint8_t id : {6, 7, 8, 12, 13, 14}) EXPECT_TRUE(e.DeviceCan(id)) << what << " " << int(id);
    for (uint8_t id : {5, 9, 10, 11, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 41})
      EXPECT_FALSE(e.DeviceCan(id)) << what << " " << int(id);
  };
  VirtualDrive reader(TVirtualKind::DVDROM);
  reader.recorder->Faults().readOnly = true;
  ASSERT_TRUE(reader.engine.SelectDevice(0));
  expectReaderFlags(reader.engine, "with a medium");
  reader.recorder->RemoveMedium();
  ASSERT_TRUE(reader.engine.SelectDevice(0));
  expectReaderFlags(reader.engine, "without a medium");

  // A drive that gives its profile list whatever is asked, here the DVD-ROM and CD-ROM drive of a
  // virtual machine without a medium: nothing beyond what it reads.
  VirtualDrive wholeList(TVirtualKind::DVDROM);
  wholeList.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
    if (srb.CDBByte[0] != op::GET_CONFIGURATION) return false;
    const uint8_t reply[] = {0, 0, 0, 24, 0, 0, 0, 0,  0, 0, 3, 8, 0, 0x10, 0, 0, 0, 0x08, 0, 0,
                             0, 1, 3, 4, 0, 0, 0, 2};
    r = TTransferResult{};
    r.transferred = std::min<uint32_t>(srb.SRB_BufLen, sizeof reply);
    std::memcpy(srb.SRB_BufPointer, reply, r.transferred);
    srb.SRB_TargStat = 0;
    srb.SRB_Status = SS_COMP;
    return true;
  };
  ASSERT_TRUE(wholeList.engine.SelectDevice(0));
  for (uint8_t id : {6, 7, 8, 12, 13, 14, 25, 26, 27, 28, 29, 30, 31, 32})
    EXPECT_FALSE(wholeList.engine.DeviceCan(id)) << int(id);

  // A recorder without a medium still has every feature it describes.
  VirtualDrive recorder(TVirtualKind::BDR);
  recorder.recorder->RemoveMedium();
  ASSERT_TRUE(recorder.engine.SelectDevice(0));
  for (uint8_t id : {6, 7, 8, 12, 13, 14, 25, 26, 27, 28, 31, 32})
    EXPECT_TRUE(recorder.engine.DeviceCan(id)) << int(id);
  for (uint8_t id : {9, 10, 11, 29, 30}) EXPECT_FALSE(recorder.engine.DeviceCan(id)) << int(id);
}

// Medium errors and illegal requests say which they are, with the block the drive named; other
// device errors keep their number's text.
TEST(DriveQueries, DeviceErrorsSayWhatKindTheyAreAndWhere) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  TSCSIDevice& d = v.device();
  std::vector<uint8_t> block(2048, 'x');
  ASSERT_TRUE(Write10(d, 0, 1, block.data(), 2048));
  EXPECT_FALSE(Write10(d, 60, 1, block.data(), 2048));
  EXPECT_EQ(v.engine.DescribeError(v.engine.ErrorNumber()), "Illegal request 8450 at block 60 (invalid address for write)");
  v.recorder->Faults().writeErrorLBA = 1;
  EXPECT_FALSE(Write10(d, 1, 1, block.data(), 2048));
  EXPECT_EQ(v.engine.ErrorStringW(), u"Medium error 3072 at block 1");
  v.recorder->Faults().readErrorLBA = 0;
  EXPECT_FALSE(Read10(d, 0, 1, block.data()));
  EXPECT_EQ(v.engine.ErrorString(), "Medium error 4352 at block 0");
  // Without a block in the answer, and for an answer of another kind.
  uint8_t parameters[12] = {};
  EXPECT_FALSE(FormatUnit(d, kFormatUnitByte1, parameters, sizeof parameters));
  EXPECT_EQ(v.engine.DescribeError(v.engine.ErrorNumber()), "Illegal request 9728 (invalid field in the parameter list)");
  v.recorder->RemoveMedium();
  EXPECT_FALSE(v.engine.TestUnitReady());
  EXPECT_EQ(v.engine.ErrorString(), "Hardware Error 14848");
}

}  // namespace
}  // namespace kel::test
