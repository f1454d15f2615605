// Prints the MD5 digest of a file through the engine's MD5 stream, read in 64 KiB chunks as the
// duplicate search and verification read sources.
#include <cstdio>
#include <memory>
#include <vector>

#include "check/Hash.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: md5_file FILE\n");
    return 2;
  }
  auto file = kel::platform::OpenFile(kel::platform::AnsiToWide(argv[1]), kel::platform::FileMode::ReadExisting);
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<char> buf(65536);
  kel::TMD5Stream md5;
  for (int64_t n; (n = file->Read(buf.data(), int64_t(buf.size()))) > 0;) md5.Write(buf.data(), int32_t(n));
  std::printf("%s\n", md5.DigestString().c_str());
  return 0;
}
