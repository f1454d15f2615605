// The System Use Sharing Protocol and the Rock Ridge Interchange Protocol: the entries a directory
// record carries in its system use area after the identifier, as readers and writers share them.
#pragma once

#include <cstdint>

namespace kel::rockridge {

// Every entry: two signature bytes, its length (header included) and its version.
inline constexpr uint32_t kEntryHeader = 4;

inline constexpr uint16_t Signature(char a, char b) { return uint16_t((uint8_t(a) << 8) | uint8_t(b)); }
inline constexpr uint16_t kSP = Signature('S', 'P');  // SUSP in use: check bytes, bytes to skip
inline constexpr uint16_t kCE = Signature('C', 'E');  // continuation area: block, offset, length
inline constexpr uint16_t kST = Signature('S', 'T');  // end of the system use entries
inline constexpr uint16_t kER = Signature('E', 'R');  // extension reference
inline constexpr uint16_t kRR = Signature('R', 'R');  // fields present (the 1.09 form)
inline constexpr uint16_t kPX = Signature('P', 'X');  // POSIX mode, links, owner, group (, serial)
inline constexpr uint16_t kPN = Signature('P', 'N');  // device number
inline constexpr uint16_t kSL = Signature('S', 'L');  // symbolic link
inline constexpr uint16_t kNM = Signature('N', 'M');  // alternate name
inline constexpr uint16_t kCL = Signature('C', 'L');  // child link: where a relocated directory is
inline constexpr uint16_t kPL = Signature('P', 'L');  // parent link of a relocated directory
inline constexpr uint16_t kRE = Signature('R', 'E');  // the relocated directory's own record
inline constexpr uint16_t kTF = Signature('T', 'F');  // time stamps

inline constexpr uint8_t kCheckBytes[2] = {0xBE, 0xEF};
inline constexpr uint32_t kSPLength = 7;
inline constexpr uint32_t kCELength = 28;
inline constexpr uint32_t kPXLength = 44;     // with the file serial number
inline constexpr uint32_t kPXLength109 = 36;  // without it
inline constexpr uint32_t kPNLength = 20;
inline constexpr uint32_t kCLLength = 12;

// The identifiers an ER entry gives the extension: the standard, its draft, and the 1.09/1.10 form.
inline constexpr const char* kRripIds[] = {"IEEE_1282", "IEEE_P1282", "RRIP_1991A"};

// NM flags.
inline constexpr uint8_t kNameContinue = 0x01;
inline constexpr uint8_t kNameCurrent = 0x02;
inline constexpr uint8_t kNameParent = 0x04;

// SL: the entry's flag, and the flags of each component record.
inline constexpr uint8_t kLinkContinues = 0x01;
inline constexpr uint8_t kComponentContinue = 0x01;
inline constexpr uint8_t kComponentCurrent = 0x02;
inline constexpr uint8_t kComponentParent = 0x04;
inline constexpr uint8_t kComponentRoot = 0x08;

// TF flags: which stamps follow, in this order, and in which form.
inline constexpr uint8_t kTimeCreation = 0x01;
inline constexpr uint8_t kTimeModify = 0x02;
inline constexpr uint8_t kTimeAccess = 0x04;
inline constexpr uint8_t kTimeAttributes = 0x08;
inline constexpr uint8_t kTimeLongForm = 0x80;
inline constexpr uint32_t kShortTime = 7;  // the directory record's date form
inline constexpr uint32_t kLongTime = 17;  // the descriptor's digit form

// POSIX file modes as PX records them.
inline constexpr uint32_t kTypeMask = 0170000;
inline constexpr uint32_t kTypeSocket = 0140000;
inline constexpr uint32_t kTypeLink = 0120000;
inline constexpr uint32_t kTypeRegular = 0100000;
inline constexpr uint32_t kTypeBlockDevice = 0060000;
inline constexpr uint32_t kTypeDirectory = 0040000;
inline constexpr uint32_t kTypeCharDevice = 0020000;
inline constexpr uint32_t kTypeFifo = 0010000;

// A both-endian 32-bit field (little-endian half first) at `p`.
inline uint32_t BothEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutBothEndian32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
    p[7 - i] = uint8_t(v >> (8 * i));
  }
}

}  // namespace kel::rockridge
