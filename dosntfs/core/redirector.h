// The network-redirector requests (int 2Fh, AH = 11h) the driver answers,
// as functions over DOS's structures. The real-mode entry marshals the
// registers into a RedirectorRequest and back, and resolves the far
// pointers (SFT or CDS at ES:DI, the DTA of the SDA) to near copies.
#ifndef KARVODOS_CORE_REDIRECTOR_H
#define KARVODOS_CORE_REDIRECTOR_H

#include "companion.h"
#include "directory.h"

namespace kd {

enum RedirectorFunction : uint8_t {
  kInstallationCheck = 0x00,
  kChangeDirectory = 0x05,
  kCloseFile = 0x06,
  kReadFile = 0x08,
  kDiskSpace = 0x0C,
  kGetAttributes = 0x0F,
  kOpenFile = 0x16,
  kFindFirst = 0x1B,
  kFindNext = 0x1C,
  kSeekFromEnd = 0x21,
  kExtendedOpen = 0x2E,
};

struct RedirectorRegs {
  uint16_t ax, bx, cx, dx, si, di;
};

struct RedirectorRequest {
  uint8_t function;       // AL
  RedirectorRegs regs;    // as received; answers are written back here
  uint8_t* sda;
  uint8_t* sft;           // ES:DI of the SFT-based requests
  uint8_t* cds;           // ES:DI of disk space
  uint8_t* dta;           // near copy of the find block at the SDA's DTA
};

// Reads reach the caller's buffer (the DTA, a far area of up to 64 KB)
// through a near buffer of this size, piece by piece.
constexpr uint32_t kReadPieceBytes = 4096;

// What the handlers need DOS to do for them.
struct DosServices {
  // int 2Fh AX=1208h: answers the SFT's reference count before it dropped.
  uint16_t (*decrementSftReference)(uint8_t* sft);
  // Stores bytes of a read at `offset` of the caller's read buffer.
  void (*storeRead)(RedirectorRequest* request, uint32_t offset, const uint8_t* bytes, uint32_t n);
  // Tells the long-name companion of a file opened (flag 0) or of a
  // directory whose attributes were asked for (flag 1); null while no
  // companion is known.
  void (*notifyCompanion)(const CompanionNames* names, uint16_t flag);
};
extern DosServices gDosServices;

// 0 success (carry clear), kPassOn (hand on to the previous handler), or
// the DOS error code to answer with carry set.
int HandleRedirector(RedirectorRequest* request);

// The directory the driver walked to last ("C:\DIR"); empty when unknown.
extern char CurrentPath[129];
extern FindResult gFindResult;

}  // namespace kd

#endif
