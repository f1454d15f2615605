// The questions to the drive and the write parameters page, built on the command layer.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "drive/SCSILib.h"
#include "mmc/SenseRules.h"
#include "mmc/MMC.h"

namespace kel {
namespace {

// Asks an optical drive what it can do, which disc it holds and how much room that disc has, and
// tells it how to write. Answers land in the shared TSCSIDevice record, and many queries reuse its
// tmpBuffer, so a value needed later must be taken out before the next query. SelectDevice comes
// first: it clears what was learned about the previous drive and reads the capabilities that
// DeviceIsBurner and SetWriteParameters look at without asking again. The questions about room
// build on each other: the kind of medium, then the write parameters, then the track information
// or format capacities.
constexpr uint8_t kPageWriteParameters = 0x05;
constexpr uint8_t kPageCapabilities = 0x2A;
constexpr uint8_t kPageBurnProof = 0x30;
constexpr uint8_t kSenseIllegalRequest = 0x05;

// Three fields share the info byte: disc status in bits 0-1, state of the last session in bits
// 2-3, erasable in bit 4. For example 0x1E gives status 2 (complete), session state 3 (complete)
// and erasable.
uint8_t DiscStatus(const TDiscInformation& di) { return di.info & 3; }
uint8_t LastSessionState(const TDiscInformation& di) { return (di.info >> 2) & 3; }
bool ErasableBit(const TDiscInformation& di) { return (di.info & 0x10) != 0; }

bool ReadDiscInfo(TSCSIDevice& d) { return ReadDiscInformation(d, &d.DiscInformation, 64); }

// Offset of a mode page in a MODE SENSE (10) reply: after the 8-byte header, or after one block
// descriptor more; -1 when neither place holds it.
int PageOffset(const uint8_t* reply, uint8_t page) {
  // The low six bits hold the page code; the mask drops the flag bits above them, so 0xAA still
  // matches page 0x2A.
  if ((reply[8] & 0x3F) == page) return 8;
  if ((reply[16] & 0x3F) == page) return 16;
  return -1;
}

void CopyCapabilitiesPage(TSCSIDevice& d) {
  int at = PageOffset(d.tmpBuffer, kPageCapabilities);
  // A reply without the page leaves ModePage2A as it was, so the caller's earlier contents
  // survive.
  if (at >= 0) std::memcpy(&d.ModePage2A, d.tmpBuffer + at, 64);
}

// The profiles the drive lists in its profile list feature (0000h); empty when it gives none.
std::vector<uint16_t> ListedProfiles(TSCSIDevice& d) {
  // The header, the list's own header and up to 63 profiles of 4 bytes.
  constexpr uint16_t kLength = 8 + 4 + 252;
  uint8_t* b = d.tmpBuffer;
  std::memset(b, 0, kLength);
  std::vector<uint16_t> profiles;
  if (!GetConfiguration(d, b, kLength, 0)) return profiles;
  uint32_t end = std::min<uint32_t>({d.LastTransferred, kLength, GetBE32(b) + 4});
  if (end < 12 || GetBE16(b + 8) != 0) return profiles;
  end = std::min<uint32_t>(end, 12u + b[11]);
  for (uint32_t at = 12; at + 4 <= end; at += 4) profiles.push_back(GetBE16(b + at));
  return profiles;
}

// What the drive says of one feature asked alone: whether its own descriptor came (current or
// not, as the drive has the feature either way), and that descriptor's first data byte.
struct TFeatureAnswer {
  bool described = false;
  uint8_t info = 0;
};

TFeatureAnswer AskFeature(TSCSIDevice& d, uint16_t feature) {
  d.ConfigHeader = TConfigHeader{};
  TFeatureAnswer a;
  // A descriptor is there only when the reply's length field reaches it.
  const TConfigHeader& h = d.ConfigHeader;
  if (GetConfiguration(d, &d.ConfigHeader, 112, feature) && SwapBE32(h.DataLength) + 4 >= 12 &&
      SwapBE16(h.FeatureCode) == feature) {
    a.described = true;
    a.info = h.info;
  }
  return a;
}

// A feature counts when the drive describes it, or when its profile list holds a profile that
// stands for it. Whatever else a reply holds says nothing of the feature: a drive without a
// medium (current profile 0), or one that answers every request with its whole list, shows no
// feature it does not have.
void ReadFeatureFlags(TSCSIDevice& d) {
  std::vector<uint16_t> listed = ListedProfiles(d);
  auto lists = [&](std::initializer_list<uint16_t> profiles) {
    return std::find_first_of(listed.begin(), listed.end(), profiles.begin(), profiles.end()) != listed.end();
  };
  TDC& dc = d.dc;
  TFeatureAnswer plusRW = AskFeature(d, 0x002A);
  if (plusRW.described || lists({0x001A})) {
    dc.Read_DVDPLUSR = dc.Read_DVDPLUSRW = true;
    if (plusRW.info & 1) dc.Write_DVDPLUSR = dc.Write_DVDPLUSRW = true;
  }
  TFeatureAnswer plusRDL = AskFeature(d, 0x003B);
  if (plusRDL.described || lists({0x002B})) {
    dc.Read_DVDPLUSRDL = true;
    if (plusRDL.info & 1) dc.Write_DVDPLUSRDL = true;
  }
  TFeatureAnswer minusRW = AskFeature(d, 0x002F);
  if ((minusRW.described && (minusRW.info & 2)) || lists({0x0013, 0x0014})) dc.Read_DVDRW = dc.Write_DVDRW = true;
  if (AskFeature(d, 0x0040).described || lists({0x0040, 0x0041, 0x0042, 0x0043}))
    dc.Read_BDROM = dc.Read_BDR = dc.Read_BDRE = true;
  if (AskFeature(d, 0x0041).described || lists({0x0041, 0x0042, 0x0043})) dc.Write_BDR = dc.Write_BDRE = true;
  if (AskFeature(d, 0x0050).described || lists({0x0050, 0x0051, 0x0052}))
    dc.Read_HDDVDROM = dc.Read_HDDVDR = dc.Read_HDDVDRAM = true;
  if (AskFeature(d, 0x0051).described || lists({0x0051, 0x0052})) dc.Write_HDDVDR = dc.Write_HDDVDRAM = true;
}

TMedium MediumOfProfile(uint16_t profile) {
  static const struct {
    uint16_t profile;
    TMedium medium;
  } kProfiles[] = {
      {0x0008, mtCDROM},      {0x0009, mtCDR},     {0x000A, mtCDRW},    {0x0010, mtDVDROM},
      {0x0011, mtDVDR},       {0x0012, mtDVDRAM},  {0x0013, mtDVDRWRO}, {0x0014, mtDVDRWSR},
      {0x001A, mtDVDPLUSRW},  {0x001B, mtDVDPLUSR}, {0x002B, mtDVDPLUSRDL}, {0x0040, mtBDROM},
      {0x0041, mtBDRSR},      {0x0042, mtBDRRR},   {0x0043, mtBDRE},    {0x0050, mtHDDVDROM},
      {0x0051, mtHDDVDR},     {0x0052, mtHDDVDRAM}, {0x0020, mtDDCDROM}, {0x0021, mtDDCDR},
      {0x0022, mtDDCDRW},
  };
  for (const auto& p : kProfiles)
    if (p.profile == profile) return p.medium;
  // A profile outside the table, such as 0 for no current profile, ends here.
  return mtUNKNOWN;
}

bool IsOneOf(TMedium m, std::initializer_list<TMedium> set) {
  return std::find(set.begin(), set.end(), m) != set.end();
}

bool LastTrackInformation(TSCSIDevice& d) {
  // The order matters: the number of the track to ask about comes out of the disc information just
  // read.
  return ReadDiscInfo(d) && ReadTrackInformation(d, d.DiscInformation.LastTrackOfLastSession);
}

uint32_t Minus(uint32_t a, uint32_t b) { return a - b; }  // wraps, as the drive's figures do

bool SenseCapabilities(TSCSIDevice& d, bool defaults) {
  // Zeroed so that PageOffset cannot find a page left in the buffer by an earlier command.
  std::memset(d.tmpBuffer, 0, 128);
  if (!ModeSense10(d, d.tmpBuffer, 128, kPageCapabilities, defaults)) return false;
  CopyCapabilitiesPage(d);
  return true;
}

// The drive's maxima come from the default values of page 2Ah. Many read-only drives (those of
// virtual machines among them) answer only the current values: those then give the maxima too, and
// the default values are not asked for again while the drive stays selected.
bool SenseCapabilityMaxima(TSCSIDevice& d) {
  if (!d.CapabilityDefaultsRefused) {
    if (SenseCapabilities(d, true)) return true;
    // Only an ILLEGAL REQUEST is remembered as a refusal. After another failure, such as a drive
    // not ready, the default values are asked for again next time.
    d.CapabilityDefaultsRefused = (d.LastSenseInfo.SenseKey & 0x0F) == kSenseIllegalRequest;
    if (!d.CapabilityDefaultsRefused) return false;
  }
  return SenseCapabilities(d, false);
}

}  // namespace

bool ReadCapabilities(TSCSIDevice& d) {
  d.ModePage2A = TModePage2A{};
  d.dc = TDC{};
  if (!SenseCapabilityMaxima(d)) return false;
  TModePage2A& p = d.ModePage2A;
  // Taken while the page still holds the first answer, since the next read replaces MaxReadSpeed
  // and MaxWriteSpeed with the current values.
  p.DeviceMaxReadSpeed = SwapBE16(p.MaxReadSpeed);
  p.DeviceMaxWriteSpeed = SwapBE16(p.MaxWriteSpeed);
  // When the defaults were refused, the page already holds the current values and a second read
  // would bring nothing new. The result is not checked: on failure the default values stay.
  if (!d.CapabilityDefaultsRefused) SenseCapabilities(d, false);
  // Swapped once, after the last copy of the page; swapping earlier would be undone by that copy.
  // The bytes 1B 90 become 0x1B90, a speed of 7056 kB/s.
  for (uint16_t* f : {&p.MaxWriteSpeed, &p.CurWriteSpeed, &p.MaxReadSpeed, &p.CurReadSpeed, &p.BufferSize})
    *f = SwapBE16(*f);
  TDC& dc = d.dc;
  dc.Read_CDR = p.ReadInfo & 0x01;
  dc.Read_CDRW = p.ReadInfo & 0x02;
  dc.Read_Method2 = p.ReadInfo & 0x04;
  dc.Read_DVDROM = p.ReadInfo & 0x08;
  dc.Read_DVDR = p.ReadInfo & 0x10;
  dc.Read_DVDRAM = p.ReadInfo & 0x20;
  dc.Write_CDR = p.WriteInfo & 0x01;
  dc.Write_CDRW = p.WriteInfo & 0x02;
  dc.TestWrite = p.WriteInfo & 0x04;
  dc.Write_DVDR = p.WriteInfo & 0x10;
  dc.Write_DVDRAM = p.WriteInfo & 0x20;
  dc.UnderRunProtection = p.OtherInfo & 0x80;
  // Having the page at all counts as underrun protection; its contents are not looked at.
  if (ModeSense10(d, d.tmpBuffer, 128, kPageBurnProof, true)) dc.UnderRunProtection = true;
  ReadFeatureFlags(d);
  return true;
}

namespace {

// The current profile in a GET CONFIGURATION reply of `length` bytes (the header alone at least),
// into ConfigHeader in host order; false when the drive refused the request.
bool AskCurrentProfile(TSCSIDevice& d, uint16_t length) {
  d.ConfigHeader = TConfigHeader{};
  if (!GetConfiguration(d, &d.ConfigHeader, length, 0) || d.LastTransferred < 8) return false;
  d.ConfigHeader.CurrentProfile = SwapBE16(d.ConfigHeader.CurrentProfile);
  return true;
}

TMedium MediumOfATIP(uint8_t discType) {
  if (!(discType & 0x80)) return mtCDROM;
  return (discType & 0x40) ? mtCDRW : mtCDR;
}

// The book type of a DVD's physical format (the first bytes of its layer descriptor). A DVD-RW
// keeps its recording mode to itself, and DVD-R DL and DVD+RW DL have no kind here.
TMedium MediumOfBookType(const uint8_t* layer) {
  bool oneLayer = ((layer[2] >> 5) & 3) == 0;
  switch (layer[0] >> 4) {
    case 0x0: return mtDVDROM;
    case 0x1: return mtDVDRAM;
    case 0x2: return oneLayer ? mtDVDR : mtUNKNOWN;
    case 0x3: return mtDVDRW;
    case 0x9: return mtDVDPLUSRW;
    case 0xA: return mtDVDPLUSR;
    case 0xE: return mtDVDPLUSRDL;
    default: return mtUNKNOWN;
  }
}

// The disc type of a BD's first disc information unit. Whether a BD-R was formatted for random
// recording shows only in the profile; it is recorded in the same way either way.
TMedium MediumOfDiscType(const uint8_t* unit) {
  if (std::memcmp(unit, "DI", 2) != 0) return mtUNKNOWN;
  if (std::memcmp(unit + 8, "BDO", 3) == 0) return mtBDROM;
  if (std::memcmp(unit + 8, "BDR", 3) == 0) return mtBDRSR;
  if (std::memcmp(unit + 8, "BDW", 3) == 0) return mtBDRE;
  return mtUNKNOWN;
}

enum class TStructure { Answered, NotOfTheFamily, Unknown };

// READ DISC STRUCTURE format 0 (a DVD's physical format, a BD's disc information) into tmpBuffer.
// A drive that refuses it as an illegal request, because it does not know the command (a CD
// drive) or finds no such structure on the medium, shows the medium is not of the family; any
// other failure shows nothing.
TStructure AskStructure(TSCSIDevice& d, uint8_t mediaType, uint16_t needed) {
  std::memset(d.tmpBuffer, 0, needed);
  if (ReadDiscStructure(d, mediaType, 0, d.tmpBuffer, needed) && d.LastTransferred >= needed)
    return TStructure::Answered;
  bool refused = d.LastWinError == 0 && (d.LastSenseInfo.SenseKey & 0x0F) == kSenseIllegalRequest;
  return refused ? TStructure::NotOfTheFamily : TStructure::Unknown;
}

// More blocks than the longest CD (99 minutes) holds.
constexpr uint32_t kMaxCDBlocks = 99 * 60 * 75;

// Without a current profile the kind is taken only from answers that show it: an ATIP (recordable
// CDs have one), a DVD's book type, a BD's disc type. A medium that is shown to be neither DVD nor
// BD is a CD, unless it reads larger than any CD: its disc information tells a CD-RW by the
// erasable bit; one without disc information is taken for a pressed CD.
TMedium MediumWithoutProfile(TSCSIDevice& d) {
  constexpr uint8_t kDVD = 0, kBD = 1;
  if (ReadTOC(d, 4, 0, true, d.tmpBuffer, 30)) return MediumOfATIP(d.tmpBuffer[6]);
  TStructure dvd = AskStructure(d, kDVD, 4 + 4);
  if (dvd == TStructure::Answered) return MediumOfBookType(d.tmpBuffer + 4);
  if (dvd == TStructure::Unknown) return mtUNKNOWN;
  TStructure bd = AskStructure(d, kBD, 4 + 12);
  if (bd == TStructure::Answered) return MediumOfDiscType(d.tmpBuffer + 4);
  if (bd == TStructure::Unknown) return mtUNKNOWN;
  uint32_t blocks = 0;
  if (ReadCapacity(d, blocks) && blocks > kMaxCDBlocks) return mtUNKNOWN;
  if (ReadDiscInfo(d)) return ErasableBit(d.DiscInformation) ? mtCDRW : mtCDR;
  return TestUnitReady(d) ? mtCDROM : mtUNKNOWN;
}

}  // namespace

bool MediumAbsent(TSCSIDevice& d) {
  constexpr uint8_t kMediumNotPresent = 0x3A;
  return !TestUnitReady(d) && d.LastSenseInfo.AddSenseCode == kMediumNotPresent;
}

// Some drives take GET CONFIGURATION only with a short allocation length: the header alone holds
// the current profile.
TMedium DiscIs(TSCSIDevice& d) {
  d.ProfileRefused = !AskCurrentProfile(d, 114) && !AskCurrentProfile(d, 8);
  if (!d.ProfileRefused) return MediumOfProfile(d.ConfigHeader.CurrentProfile);
  return MediumWithoutProfile(d);
}

int32_t SessionsOnDisc(TSCSIDevice& d) {
  if (ReadDiscInfo(d)) {
    // An empty or incomplete last session is not counted: three sessions with the last one open
    // give 2. The record itself is changed, which does not add up over calls because each one
    // reads the information anew.
    if (LastSessionState(d.DiscInformation) <= 1) --d.DiscInformation.Sessions;
    return d.DiscInformation.Sessions;
  }
  return DiscIs(d) == mtDVDRAM ? 1 : 0;
}

bool OpenSessionOnDisc(TSCSIDevice& d, TOpenSession& open) {
  constexpr uint8_t kIncomplete = 1;
  constexpr uint8_t kLastRecordedValid = 0x02;
  if (IsOneOf(DiscIs(d), {mtDVDRAM, mtDVDPLUSRW, mtDVDRWRO, mtBDRE}) || !ReadDiscInfo(d) ||
      LastSessionState(d.DiscInformation) != kIncomplete)
    return false;
  const TDiscInformation di = d.DiscInformation;
  if (!ReadTrackInformation(d, di.FirstTrackOfLastSession)) return false;
  open = {di.Sessions, d.TrackInformation.TrackStartAddress, 0};
  // The last block recorded in any of its tracks; the invisible track after them has none.
  for (uint32_t track = di.FirstTrackOfLastSession; track <= di.LastTrackOfLastSession; ++track) {
    const TTrackInformation& t = d.TrackInformation;
    if (ReadTrackInformation(d, uint8_t(track)) && (t.Reserved2 & kLastRecordedValid) && t.LastRecordedAddress >= open.start)
      open.recorded = std::max(open.recorded, t.LastRecordedAddress + 1 - open.start);
  }
  return true;
}

// Gives 0 when the disc information cannot be read.
int32_t LastTrackInLastSession(TSCSIDevice& d) {
  return ReadDiscInfo(d) ? d.DiscInformation.LastTrackOfLastSession : 0;
}

bool Erasable(TSCSIDevice& d) {
  if (IsOneOf(DiscIs(d), {mtDVDRAM, mtDVDRW, mtDVDRWRO, mtDVDRWSR, mtDVDPLUSRW})) return true;
  return ReadDiscInfo(d) && ErasableBit(d.DiscInformation);
}

// Decides in steps: overwritable media are writable at once, then the disc status settles blank,
// appendable and complete discs, and what is left depends on free blocks in a track. That last
// step also sends write parameters to the drive, so this question can change the drive's state.
bool Writable(TSCSIDevice& d) {
  TMedium m = DiscIs(d);
  if (IsOneOf(m, {mtDVDRAM, mtDVDPLUSRW, mtDVDRWRO, mtBDRE})) return true;
  if (ReadDiscInfo(d)) {
    uint8_t status = DiscStatus(d.DiscInformation);
    if (status <= 1) return true;
    if (status == 2 || LastSessionState(d.DiscInformation) == 3) return false;
  }
  SetWriteParameters(d, d.TestWrite, d.BurnProof, m, false);
  // Track 255 names the invisible track; a drive that does not answer for it is asked about the
  // track after the last one.
  if (ReadTrackInformation(d, 255) ||
      ReadTrackInformation(d, uint8_t(d.DiscInformation.LastTrackOfLastSession + 1)))
    return d.TrackInformation.FreeBlocks != 0;
  return false;
}

// Sends nothing: it relies on the page ReadCapabilities last stored.
bool DeviceIsBurner(const TSCSIDevice& d) { return d.ModePage2A.WriteInfo != 0; }

bool ReadsOnly(const TSCSIDevice& d) {
  const TDC& c = d.dc;
  bool writes = c.Write_CDR || c.Write_CDRW || c.Write_DVDR || c.Write_DVDRW || c.Write_DVDRAM || c.Write_DVDPLUSR ||
                c.Write_DVDPLUSRDL || c.Write_DVDPLUSRW || c.Write_BDR || c.Write_BDRE || c.Write_HDDVDR ||
                c.Write_HDDVDRAM;
  return (d.ModePage2A.PageCode & 0x3F) == kPageCapabilities && !DeviceIsBurner(d) && !writes;
}

// Returns a number of blocks, or 0 both when the command fails and when the list is empty.
uint32_t ReadFormatCapacities(TSCSIDevice& d) {
  uint8_t* b = d.tmpBuffer;
  std::memset(b, 0, 124);
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = SRB_DIR_IN;
  srb.SRB_BufLen = 124;
  srb.SRB_BufPointer = b;
  srb.SRB_CDBLen = 10;
  srb.CDBByte[0] = op::READ_FORMAT_CAPACITIES;
  srb.CDBByte[8] = 124;
  if (ExecPatiently(d, srb) != SS_COMP) return 0;
  // Only the descriptors inside the list length the drive gave are looked at.
  int listed = std::min<int>(b[3] / 8, 12);
  if (listed == 0) return 0;
  for (int i = 0; i < std::min(listed, 4); ++i) {
    const uint8_t* desc = b + 4 + 8 * i;
    uint32_t blockLength = (uint32_t(desc[5]) << 16) | (uint32_t(desc[6]) << 8) | desc[7];
    // Prefers a descriptor with type byte 0 and 2048-byte blocks (length bytes 00 08 00); without
    // one among the first four, the first descriptor's count is used.
    if (desc[4] == 0 && blockLength == 2048) return GetBE32(desc);
  }
  return GetBE32(b + 4);
}

// Finds the size in blocks that an ISO 9660 volume on the disc claims, or 0 when none is found.
// Volume descriptors start at block 16.
uint32_t ExistingVolumeSize(TSCSIDevice& d) {
  uint8_t block[2048];
  std::memset(block, 0xFF, sizeof block);
  SetWriteParameters(d, d.TestWrite, d.BurnProof, DiscIs(d), false);
  // The whole range is searched for a supplementary descriptor (type 2) before a primary one (type
  // 1) is accepted.
  for (uint8_t type : {uint8_t(2), uint8_t(1)}) {
    for (uint32_t lba = 16; lba < 32; ++lba) {
      // An unreadable block is skipped rather than ending the search.
      if (!Read10(d, lba, 1, block)) continue;
      // Bytes 80-83 hold the volume size with the low byte first: 00 10 00 00 is 4096 blocks.
      if (block[0] == type && std::memcmp(block + 1, "CD001", 5) == 0)
        return uint32_t(block[80]) | (uint32_t(block[81]) << 8) | (uint32_t(block[82]) << 16) |
               (uint32_t(block[83]) << 24);
    }
  }
  return 0;
}

// What counts as free depends on the medium. On overwritable media the track spans the written
// area too, so the existing volume is taken off: a track of 2295104 blocks with a volume of 4096
// leaves 2291008.
uint32_t FreeBlocksOnDisc(TSCSIDevice& d) {
  if (!Writable(d)) return 0;
  TMedium m = DiscIs(d);
  SetWriteParameters(d, false, false, m, false);
  if (LastTrackInformation(d)) {
    uint32_t size = d.TrackInformation.TrackSize;
    // All ones stands for a size the drive does not know, and must not enter the arithmetic below.
    if (size == 0xFFFFFFFFu) return 0;
    if (m == mtDVDRWRO) return Minus(ReadFormatCapacities(d), size);
    if (IsOneOf(m, {mtDVDRAM, mtDVDPLUSRW, mtBDRE})) return Minus(size, ExistingVolumeSize(d));
    return std::max(size, d.TrackInformation.FreeBlocks);
  }
  if (IsOneOf(m, {mtDVDRAM, mtDVDPLUSRW})) return Minus(ReadFormatCapacities(d), ExistingVolumeSize(d));
  return 0;
}

uint32_t TotalBlocksOnDisc(TSCSIDevice& d) {
  SetWriteParameters(d, false, false, DiscIs(d), false);
  if (!LastTrackInformation(d)) {
    // Read-only drives may know neither command; the readable size is then the disc's size.
    uint32_t blocks = ReadFormatCapacities(d);
    if (blocks == 0 && !ReadCapacity(d, blocks)) return 0;
    return blocks;
  }
  const TTrackInformation& t = d.TrackInformation;
  // With this bit clear the disc ends where its last track ends: a start of 10000 and a size of
  // 5000 give 15000.
  if (!(t.info2 & 0x10)) return t.TrackStartAddress + t.TrackSize;
  if (t.TrackSize == 0xFFFFFFFFu) return 0;
  return ReadFormatCapacities(d);
}

namespace {

constexpr uint8_t kTOCFormatTracks = 0, kTOCFormatSessions = 1;

// The last complete session of the TOC and the first block of its first track (format 1).
bool LastSessionFromTOC(TSCSIDevice& d, uint8_t& session, uint32_t& start) {
  uint8_t* b = d.tmpBuffer;
  std::memset(b, 0, 12);
  // Twelve bytes are the 4-byte header and one 8-byte descriptor; a shorter reply would leave
  // zeros that read as a start at block 0.
  if (!ReadTOC(d, kTOCFormatSessions, 0, false, b, 12) || d.LastTransferred < 12) return false;
  session = b[3];
  start = GetBE32(b + 8);
  return true;
}

// The first block of a track of the TOC (format 0, from that track on).
bool TrackStartFromTOC(TSCSIDevice& d, uint8_t track, uint32_t& start) {
  uint8_t* b = d.tmpBuffer;
  std::memset(b, 0, 12);
  // The reply begins with the first entry at or after the track asked for, so its number in b[6]
  // must be compared before its address is used.
  if (!ReadTOC(d, kTOCFormatTracks, track, false, b, 12) || d.LastTransferred < 12 || b[6] != track) return false;
  start = GetBE32(b + 8);
  return true;
}

}  // namespace

// Tries the track information for the track of that number, then the TOC's last session, then the
// TOC entry of that track. `start` is written only on success.
bool SessionStart(TSCSIDevice& d, uint8_t session, uint32_t& start) {
  if (ReadTrackInformation(d, session)) {
    start = d.TrackInformation.TrackStartAddress;
    return true;
  }
  // The last session's start is the TOC's own answer, whatever its tracks are numbered.
  uint8_t last = 0;
  uint32_t lastStart = 0;
  if (LastSessionFromTOC(d, last, lastStart) && last == session) {
    start = lastStart;
    return true;
  }
  return TrackStartFromTOC(d, session, start);
}

namespace {
// Speed answers come from a capabilities page read anew for each question.
uint16_t FreshSpeed(TSCSIDevice& d, uint16_t TModePage2A::*field) {
  // The result is not checked: after a failed read the field has the value of a freshly reset
  // page. The call also rebuilds d.dc.
  ReadCapabilities(d);
  return d.ModePage2A.*field;
}
}  // namespace

uint16_t DeviceMaxReadSpeed(TSCSIDevice& d) { return FreshSpeed(d, &TModePage2A::DeviceMaxReadSpeed); }
uint16_t DeviceMaxWriteSpeed(TSCSIDevice& d) { return FreshSpeed(d, &TModePage2A::DeviceMaxWriteSpeed); }
uint16_t ReadSpeed(TSCSIDevice& d) { return FreshSpeed(d, &TModePage2A::CurReadSpeed); }
uint16_t WriteSpeed(TSCSIDevice& d) { return FreshSpeed(d, &TModePage2A::CurWriteSpeed); }
uint16_t MaxWriteSpeed(TSCSIDevice& d) { return FreshSpeed(d, &TModePage2A::MaxWriteSpeed); }

// The speeds are kept in the record even when the drive refuses the command.
bool SetDeviceSpeed(TSCSIDevice& d, uint16_t ReadSpeed, uint16_t WriteSpeed) {
  d.ReadSpeed = ReadSpeed;
  d.WriteSpeed = WriteSpeed;
  return SetCDSpeed(d, ReadSpeed, WriteSpeed);
}

bool UnlockDrive(TSCSIDevice& d) {
  TestUnitReady(d);
  return true;
}

bool FlushCache(TSCSIDevice& d) { return SynchronizeCache(d, true); }

// Builds page 05h from nothing, taking only its place and length from the drive's reply, and sends
// it back in the same buffer. Common values come first, then each medium overrides them, so the
// order of the blocks matters.
bool SetWriteParameters(TSCSIDevice& d, bool TestWrite, bool BurnProof, TMedium Medium, bool MultiSession) {
  TModePage05& p = d.ModePage05;
  p = TModePage05{};
  std::memset(d.tmpBuffer, 0, 512);
  if (!ModeSense10(d, d.tmpBuffer, 512, kPageWriteParameters, false)) return false;
  int hdr = (d.tmpBuffer[8] & 0x3F) == kPageWriteParameters ? 8 : 16;
  // The setters change only their own bits of shared bytes: the write type is the low four bits of
  // WriteType, while TrackMode holds the mode in its low four, the fixed-packet flag in bit 5 and
  // multisession in bits 6-7.
  auto setType = [&](uint8_t t) { p.WriteType = uint8_t((p.WriteType & 0xF0) | t); };
  auto setTrackMode = [&](uint8_t t) { p.TrackMode = uint8_t((p.TrackMode & 0xF0) | t); };
  auto setMulti = [&](bool on) { p.TrackMode = uint8_t((p.TrackMode & 0x3F) | (on ? 0xC0 : 0)); };
  auto setFixed = [&](bool on) { p.TrackMode = uint8_t((p.TrackMode & ~0x20) | (on ? 0x20 : 0)); };
  auto setLinkValid = [&] { p.WriteType |= 0x20; };
  auto setPacket = [&](uint32_t blocks) { p.PacketSize = SwapBE32(blocks); };

  p.PageCode = kPageWriteParameters;
  p.PageLen = d.tmpBuffer[hdr + 1];
  p.TrackMode = 0xC4;
  p.DBType = 8;
  p.PauseLength = SwapBE16(150);
  setType(1);
  p.SessionFormat = 0;
  setTrackMode(4);
  if (IsOneOf(Medium, {mtDDCDR, mtDDCDRW})) {
    setType(2);
    setTrackMode(5);
  } else if (IsOneOf(Medium, {mtDVDR, mtDVDRW, mtDVDRWRO, mtDVDRWSR})) {
    setType(0);
    setTrackMode(5);
  }
  // A test write keeps the multisession bits of the starting value 0xC4, unless a medium below
  // sets them itself.
  if (!TestWrite) setMulti(MultiSession);
  // Traced for a DVD-R without test write or multisession: TrackMode goes from 0xC4 to 0xC5, 0x05
  // and then 0x25, and WriteType ends as packet writing with a valid link size, 0x20.
  if (Medium == mtDVDR) {
    setFixed(true);
    setPacket(16);
    p.LinkSize = 16;
    setLinkValid();
  } else if (IsOneOf(Medium, {mtDVDRWRO, mtDVDRWSR})) {
    setMulti(Medium == mtDVDRWRO || MultiSession);
    setFixed(false);
    setPacket(16);
    p.LinkSize = 16;
    setLinkValid();
  }
  p.DBType = 8;
  if (IsOneOf(Medium, {mtDVDPLUSR, mtDVDPLUSRW})) {
    setType(2);
    setTrackMode(4);
    p.Res6 = 0;
    setLinkValid();
    p.LinkSize = 16;
    // A multisession DVD+R is written in fixed packets of 16 blocks; the other cases here use a
    // packet size of 0.
    bool fixed = Medium == mtDVDPLUSR && MultiSession;
    setFixed(fixed);
    setPacket(fixed ? 16 : 0);
    if (Medium == mtDVDPLUSR && !MultiSession) p.LinkSize = 0;
  } else if (Medium == mtDVDPLUSRDL) {
    setType(2);
    setTrackMode(4);
    p.Res6 = 0;
    setLinkValid();
    p.LinkSize = 0;
    setFixed(false);
    setPacket(0);
    setMulti(MultiSession);
  } else if (BurnProof && (d.ModePage2A.OtherInfo & 0x80)) {
    p.WriteType |= 0x40;
  }
  p.PauseLength = SwapBE16(150);
  if (TestWrite) p.WriteType |= 0x10;
  // The length counts what follows the page's first two bytes, hence the 2 added below: a length
  // of 50 at offset 8 sends 60 bytes. Bytes past the copied part stay as the drive returned them.
  std::memcpy(d.tmpBuffer + hdr, &p, std::min<size_t>(p.PageLen, sizeof p));
  return ModeSelect10(d, d.tmpBuffer, uint16_t(hdr + p.PageLen + 2));
}

// ---- Selection ---------------------------------------------------------------------------------

bool SelectDevice(TSCSIDevice& d, uint8_t DeviceIndex) {
  // Set before the index is checked, so a failed selection leaves no address of the earlier drive
  // in force.
  d.HaID = d.Target = d.Lun = d.DeviceType = 255;
  d.DriveLetter = '?';
  d.bmWTotal = d.bmWSize = d.bmRTotal = d.bmRSize = 0;
  d.bmRSeeded = d.bmWSeeded = false;
  // What was learned from one drive must not steer the next: a kept refusal would skip its default
  // values, and spent patience would cut its waits short.
  d.CapabilityDefaultsRefused = false;
  d.PatienceSpent = false;
  if (d.Transport) d.Transport->Close();
  d.Transport = nullptr;
  if (DeviceIndex >= d.NoOfDevices) return false;
  const TDeviceEntry& e = d.Devices[DeviceIndex];
  d.SelectedDevice = DeviceIndex;
  d.HaID = e.HaId;
  d.Target = e.Target;
  d.Lun = e.Lun;
  d.DriveLetter = e.DriveLetter;
  d.DeviceType = e.DeviceType;
  d.Transport = d.EntryTransport[DeviceIndex];
  uint8_t work[256] = {};
  bool ok = Inquiry(d, work);
  if (ok) {
    // INQUIRY text has fixed widths and no terminator, so the NUL is added here. When the inquiry
    // fails, the earlier names stay.
    std::memcpy(d.Vendor, work + 8, 8);
    d.Vendor[8] = 0;
    std::memcpy(d.ProductID, work + 16, 16);
    d.ProductID[16] = 0;
  }
  // Runs even after a failed inquiry; its own failure does not change the result, which reports
  // the inquiry alone.
  ReadCapabilities(d);
  return ok;
}

bool SelectDeviceByLetter(TSCSIDevice& d, char DriveLetter) {
  if (DriveLetter == 0) return false;
  bool result = false;
  // Does not stop at the first match: if several entries share the letter, the last one ends up
  // selected and gives the result. Without a match the present selection stays.
  for (int i = 0; i < d.NoOfDevices; ++i)
    if (d.Devices[i].DriveLetter == DriveLetter) result = SelectDevice(d, uint8_t(i));
  return result;
}

}  // namespace kel
