// Result codes. Every routine of the core answers with one of these small
// integers; the redirector handlers turn them into DOS answers.
#ifndef KARVODOS_CORE_RESULTS_H
#define KARVODOS_CORE_RESULTS_H

namespace kd {

enum Result : int {
  kOk = 0,
  kPassOn = 1,             // not the driver's request: hand it to the previous handler
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kAttributeFlags = 6,     // internal attribute is compressed, sparse or encrypted
  kRecordUnusable = 7,     // MFT record cannot be loaded
  kReadFailed = 9,         // cluster read failed
  kVcnNotMapped = 10,
  kVolumeGone = 10,        // DOS answer at close: the file's volume is missing
  kDecompressFailed = 11,
  kNoExtent = 13,          // no $DATA extent covers the VCN
  kOutOfMemory = 14,       // near heap exhausted or damaged
  kDirectoryUnusable = 15,
  kNoMoreFiles = 18,
  kVolumeBusy = 0x15,      // DOS "drive not ready": re-entry into a held volume
};

// DOS error codes that only the handlers answer with.
constexpr int kDosInsufficientMemory = 8;
constexpr int kDosReadFault = 0x1E;
constexpr int kDosGeneralFailure = 0x1F;

}  // namespace kd

#endif
