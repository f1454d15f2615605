/*
 * Turns the raw system use bytes of a directory record into a TRockFields, and recorded dates into
 * UTC file times. TreeHasRockRidge looks at the root's first record to decide whether the fields
 * exist and how many leading bytes other records must skip. ReadRockFields then serves one record
 * at a time: a TFieldReader parses the record's own area, leaves the address of a continuation
 * area behind, and is called again on that block until no area names another. The one reader keeps
 * its state between areas, because a name or link may be split across them. Damage sets a flag and
 * keeps what was read before it.
 */
#include "check/RockRidge.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/RockRidge.h"

namespace kel {
namespace {

using namespace rockridge;

// A record's fields never need more: the longest name and link take a few areas.
constexpr int kMaxContinuations = 32;
// A FILETIME counts units of 100 nanoseconds, 10,000,000 to the second.
constexpr int64_t kFileTimePerMinute = 60LL * 10000000LL;

// Local time with an offset from GMT in 15-minute units, as UTC; the offset is ignored when it is
// out of range, and an invalid date is 1980-01-01.
FILETIME ToUtc(int year, int month, int day, int hour, int minute, int second, int offset) {
  SYSTEMTIME st;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || year < 1601) {
    st.wYear = 1980;
    st.wMonth = st.wDay = 1;
    return platform::SystemTimeToFileTime(st);
  }
  st.wYear = uint16_t(year);
  st.wMonth = uint16_t(month);
  st.wDay = uint16_t(day);
  st.wHour = uint16_t(hour);
  st.wMinute = uint16_t(minute);
  st.wSecond = uint16_t(second);
  FILETIME ft = platform::SystemTimeToFileTime(st);
  // The accepted range runs from 12 hours west of GMT (-48) to 13 hours east (52).
  int offsetMinutes = (offset >= -48 && offset <= 52) ? offset * 15 : 0;
  // Local time is ahead of GMT by the offset, so it is subtracted: 12:00 with offset 4 (60
  // minutes) becomes 11:00.
  int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - offsetMinutes * kFileTimePerMinute;
  // A moment in the first hours of 1601 with an eastern offset would fall before the FILETIME
  // epoch.
  if (v < 0) v = 0;
  return {uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32)};
}

// Returns -1 at the first byte that is not a decimal digit.
int Digits(const uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The 17-byte form: "YYYYMMDDHHMMSScc" and the offset byte.
FILETIME DigitTime(const uint8_t* p) {
  // The hundredths in bytes 14 and 15 are dropped. The offset byte is signed.
  return ToUtc(Digits(p, 4), Digits(p + 4, 2), Digits(p + 6, 2), Digits(p + 8, 2), Digits(p + 10, 2), Digits(p + 12, 2),
               int8_t(p[16]));
}

// One record's entries, in the areas they come in.
class TFieldReader {
 public:
  explicit TFieldReader(TRockFields& out) : out_(out) {}

  // Reads the entries of one area; the continuation area it names, if any, is left in `next*`.
  void Area(const uint8_t* p, size_t size) {
    size_t at = 0;
    // A tail too short for an entry header is ignored, not counted as damage.
    while (at + kEntryHeader <= size) {
      uint16_t signature = Signature(char(p[at]), char(p[at + 1]));
      uint32_t length = p[at + 2];
      if (length == 0 && signature == 0) return;  // padding
      // The length includes the header, so a smaller one cannot be stepped over reliably.
      if (length < kEntryHeader || at + length > size) {
        out_.damaged = true;
        return;
      }
      if (signature == kST) return;
      Entry(signature, p + at, length);
      at += length;
    }
  }

  // Set by a CE entry; ReadRockFields must clear it before the next Area call, or the same area
  // would be followed again.
  bool hasNext = false;
  uint32_t nextBlock = 0, nextOffset = 0, nextLength = 0;

 private:
  void Entry(uint16_t signature, const uint8_t* e, uint32_t length) {
    switch (signature) {
      case kCE:
        if (length < kCELength) return Damaged();
        // Only noted here: entries after the CE in this area are still read before the
        // continuation, which keeps split names in order.
        hasNext = true;
        nextBlock = BothEndian32(e + 4);
        nextOffset = BothEndian32(e + 12);
        nextLength = BothEndian32(e + 20);
        return;
      case kER:
        return Extension(e, length);
      case kNM:
        return Name(e, length);
      case kPX:
        if (length < kPXLength109) return Damaged();
        out_.any = out_.hasPosix = true;
        out_.posix.mode = BothEndian32(e + 4);
        out_.posix.links = BothEndian32(e + 12);
        out_.posix.uid = BothEndian32(e + 20);
        out_.posix.gid = BothEndian32(e + 28);
        return;
      case kPN:
        if (length < kPNLength) return Damaged();
        out_.any = true;
        out_.posix.device = uint64_t(BothEndian32(e + 4)) << 32 | BothEndian32(e + 12);
        return;
      case kSL:
        return Link(e, length);
      case kTF:
        return Times(e, length);
      case kCL:
        if (length < kCLLength) return Damaged();
        out_.any = out_.hasChild = true;
        out_.child = BothEndian32(e + 4);
        return;
      case kRE:
        out_.any = out_.relocated = true;
        return;
      case kRR:
      case kPL:
        out_.any = true;
        return;
      default:
        return;  // entries of other extensions
    }
  }

  void Damaged() { out_.damaged = true; }

  void Extension(const uint8_t* e, uint32_t length) {
    if (length < 8) return Damaged();
    uint32_t idLength = e[4];
    if (8 + idLength > length) return Damaged();
    for (const char* id : kRripIds)
      if (idLength == std::strlen(id) && std::memcmp(e + 8, id, idLength) == 0) out_.declaresRockRidge = true;
  }

  void Name(const uint8_t* e, uint32_t length) {
    if (length < 5) return Damaged();
    out_.any = true;
    uint8_t flags = e[4];
    // Pieces are appended until one comes without the continue flag; later NM entries are then
    // ignored. Entries flagged as current or parent directory supply no name.
    if (nameDone_ || (flags & (kNameCurrent | kNameParent))) return;
    out_.hasName = true;
    out_.name.append(reinterpret_cast<const char*>(e + 5), length - 5);
    nameDone_ = !(flags & kNameContinue);
  }

  void Link(const uint8_t* e, uint32_t length) {
    if (length < 5) return Damaged();
    out_.any = true;
    if (linkDone_) return;
    // Marks the record as a link when no PX has given a mode yet; a PX read later overwrites this.
    if (out_.posix.mode == 0) out_.posix.mode = kTypeLink;
    std::string& target = out_.posix.linkTarget;
    for (uint32_t at = 5; at < length;) {
      if (at + 2 > length || at + 2 + e[at + 1] > length) return Damaged();
      uint8_t flags = e[at];
      std::string part(reinterpret_cast<const char*>(e + at + 2), e[at + 1]);
      at += 2 + e[at + 1];
      // A root component restarts the target, so root, "usr", "lib" gives "/usr/lib" without a
      // doubled slash.
      if (flags & kComponentRoot) {
        target = "/";
        joinNext_ = false;
        continue;
      }
      if (flags & kComponentCurrent) part = ".";
      if (flags & kComponentParent) part = "..";
      if (!joinNext_ && !target.empty() && target.back() != '/') target += '/';
      target += part;
      // The next component continues this one's text: "li" with the flag, then "b", gives "lib".
      // This may carry over into the next SL entry.
      joinNext_ = (flags & kComponentContinue) != 0;
    }
    linkDone_ = !(e[4] & kLinkContinues);
  }

  void Times(const uint8_t* e, uint32_t length) {
    if (length < 5) return Damaged();
    out_.any = true;
    uint8_t flags = e[4];
    uint32_t size = (flags & kTimeLongForm) ? kLongTime : kShortTime;
    uint32_t at = 5;
    // Stamps are stored in the order of their flag bits, lowest first, so even a stamp nobody
    // keeps must be stepped over to find the next.
    for (uint8_t bit = 1; bit < kTimeLongForm; bit = uint8_t(bit << 1)) {
      if (!(flags & bit)) continue;
      if (at + size > length) return Damaged();
      const uint8_t* p = e + at;
      at += size;
      FILETIME t =
          size == kLongTime ? DigitTime(p) : RecordedTime(*reinterpret_cast<const ecma119::RecordingDateTime*>(p));
      if (bit == kTimeCreation) {
        out_.hasCreation = true;
        out_.creation = t;
      } else if (bit == kTimeModify) {
        out_.hasModify = true;
        out_.modify = t;
      } else if (bit == kTimeAccess) {
        out_.posix.access = t;
      } else if (bit == kTimeAttributes) {
        out_.posix.change = t;
      }
    }
  }

  TRockFields& out_;
  bool nameDone_ = false, linkDone_ = false, joinNext_ = false;
};

}  // namespace

FILETIME RecordedTime(const ecma119::RecordingDateTime& t) {
  return ToUtc(1900 + t.years, t.month, t.day, t.hour, t.minute, t.second, t.offset);
}

const uint8_t* SystemUseArea(const ecma119::DirectoryRecord& r, size_t& size) {
  // The fixed part has an odd size (33 bytes), so an identifier of even length needs the pad: 33 +
  // 4 + 1 = 38, but 33 + 5 = 38 without it.
  size_t start = sizeof(ecma119::DirectoryRecord) + r.identifierLength + (r.identifierLength % 2 == 0 ? 1 : 0);
  // With size 0 the returned pointer may lie past the record and must not be read.
  size = r.length > start ? r.length - start : 0;
  return reinterpret_cast<const uint8_t*>(&r) + start;
}

void ReadRockFields(TBlockSource& source, uint32_t volumeEnd, const uint8_t* area, size_t size, uint32_t skip,
                    TRockFields& out) {
  TFieldReader reader(out);
  // The skip applies to the record's own area only; continuation areas are read from their first
  // byte.
  if (skip < size) reader.Area(area + skip, size - skip);
  std::vector<uint8_t> block;
  for (int hops = 0; reader.hasNext; ++hops) {
    reader.hasNext = false;
    uint32_t b = reader.nextBlock, offset = reader.nextOffset, length = reader.nextLength;
    // The limit on hops ends a chain that loops back on itself. Checking offset first keeps the
    // subtraction from wrapping, where offset + length could overflow.
    if (hops == kMaxContinuations || b >= volumeEnd || offset >= uint32_t(kBlockSize) ||
        length > uint32_t(kBlockSize) - offset) {
      out.damaged = true;
      return;
    }
    block.resize(kBlockSize);
    if (!source.Read(b, 1, block.data())) {
      out.damaged = true;
      return;
    }
    reader.Area(block.data() + offset, length);
  }
}

bool TreeHasRockRidge(TBlockSource& source, uint32_t volumeEnd, uint32_t root, uint32_t& skip) {
  std::vector<uint8_t> block(kBlockSize);
  if (root >= volumeEnd || !source.Read(root, 1, block.data())) return false;
  const auto& dot = *reinterpret_cast<const ecma119::DirectoryRecord*>(block.data());
  if (dot.length < sizeof(ecma119::DirectoryRecord) + 1 || dot.identifierLength != 1) return false;
  size_t size = 0;
  const uint8_t* area = SystemUseArea(dot, size);
  if (size < kSPLength || Signature(char(area[0]), char(area[1])) != kSP || area[2] < kSPLength ||
      area[4] != kCheckBytes[0] || area[5] != kCheckBytes[1])
    return false;
  // Set as soon as the SP entry is accepted, even if the result is then false.
  skip = area[6];
  TRockFields fields;
  // Read in full with no skip, since the ER entry may lie in a continuation area. The SP entry
  // alone sets neither flag tested below.
  ReadRockFields(source, volumeEnd, area, size, 0, fields);
  return fields.declaresRockRidge || fields.any;
}

}  // namespace kel
