/*
 * Checks TMD5Stream against known digests and against a second implementation: the system's
 * cryptographic provider on Windows, the md5sum program elsewhere. Digest hashes a text in one
 * Write, Md5sum gives the independent answer, and both yield upper-case hex so that the strings
 * compare directly. Random input comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <unistd.h>
#endif

#include "check/Hash.h"

using kel::TMD5Stream;
using kel::TSeekOrigin;

namespace {

std::string Digest(const std::string& text) {
  TMD5Stream md5;
  md5.Write(text.data(), int32_t(text.size()));
  return md5.DigestString();
}

#ifdef _WIN32
// The digest the system's cryptographic provider gives, as the independent answer.
std::string Md5sum(const std::string& data) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  BYTE digest[16] = {};
  DWORD size = sizeof digest;
  EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptCreateHash(provider, CALG_MD5, 0, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), 0));
  // size goes in as the room in digest and comes back as the bytes written; reading the value also
  // closes the hash to more data.
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
  CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  std::string text;
  char hex[3];
  for (BYTE b : digest) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text;
}
#else
// The digest md5sum gives, as the independent answer.
std::string Md5sum(const std::string& data) {
  char name[] = "/tmp/kelburn-md5-XXXXXX";
  // mkstemp replaces the X's in name itself, so name must be a writable array; the command and
  // unlink below use the result.
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  std::string cmd = std::string("md5sum ") + name;
  FILE* p = popen(cmd.c_str(), "r");
  // 32 hex digits and a terminating zero: md5sum prints the digest first, and the file name after
  // it is not read.
  char out[33] = {};
  EXPECT_EQ(fread(out, 1, 32, p), 32u);
  pclose(p);
  unlink(name);
  std::string digest(out);
  for (char& c : digest) c = char(toupper(c));
  return digest;
}
#endif

}  // namespace

TEST(MD5Stream, TheTestSuiteOfTheStandard) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Digest(c.input), c.digest) << '"' << c.input << '"';
}

TEST(MD5Stream, LengthsAroundThePaddingBoundary) {
  std::mt19937 rng(7);
  // Padding adds one byte and an eight-byte length: 55 + 1 + 8 = 64 just fills a block, while 56
  // spills into a second. 119 and 120 repeat this one block later.
  for (size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
    std::string data(length, '\0');
    for (char& c : data) c = char(rng());
    EXPECT_EQ(Digest(data), Md5sum(data)) << length << " bytes";
  }
}

TEST(MD5Stream, ChunkedWritesEqualOneWriteAndSeekCountsBytes) {
  std::string data(3 * 65536 + 1234, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = char(rng());
  TMD5Stream chunked;
  for (size_t at = 0; at < data.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, data.size() - at);
    EXPECT_EQ(chunked.Write(data.data() + at, int32_t(n)), int32_t(n));
  }
  TMD5Stream odd;
  // 37 does not divide 64, so these writes mostly start and end inside a block, and the remainder
  // must carry over between calls.
  for (size_t at = 0; at < data.size(); at += 37) odd.Write(data.data() + at, int32_t(std::min<size_t>(37, data.size() - at)));
  EXPECT_EQ(chunked.Seek(123, TSeekOrigin::soEnd), int32_t(data.size()));
  // An empty write must not disturb the digest compared below.
  EXPECT_EQ(chunked.Write(nullptr, 0), 0);
  char buf[4];
  EXPECT_EQ(chunked.Read(buf, 4), 0);
  std::string expected = Md5sum(data);
  EXPECT_EQ(chunked.DigestString(), expected);
  EXPECT_EQ(odd.DigestString(), expected);
  // Reading the digest starts afresh.
  EXPECT_EQ(chunked.Seek(0, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(chunked.DigestString(), "D41D8CD98F00B204E9800998ECF8427E");
}
