// READ (10) over iSCSI from a tgt DVD-ROM LUN on loopback: the engine's path (request block,
// executor, throughput bookkeeping, iSCSI transport) against a plain libiscsi read loop on the
// same LUN, 64 KiB per command. Starts and stops its own tgtd; prints both rates and their ratio.
//   build/bench/iscsi_read [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "drive/DeviceTypes.h"
#include "drive/SCSILib.h"
#include "mmc/MMC.h"

#if defined(KELBURN_HAVE_LIBISCSI) && !defined(_WIN32)
#include "../tests/support/TgtServer.h"
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace {

// 128 MiB in blocks of 2048 bytes gives 65,536 blocks. This is a multiple of kBlocksPerRead, so
// both loops go through the image in 2,048 whole reads and none crosses its end.
constexpr uint32_t kImageBlocks = 128 * 1024 * 1024 / 2048;
constexpr uint16_t kBlocksPerRead = 32;

kel::test::TgtServer g_tgt;
// Index 0 is the plain loop and index 1 the engine. RateReporter fills them during the run and
// main reads them afterwards; a slot that was never reported stays 0.
double g_rates[2];  // MB/s of the plain loop and of the engine
std::string g_dir;

// Writes the image and starts the target on it. The process id in the folder name keeps
// simultaneous runs apart, and g_dir holds the path because main removes the folder at the end.
bool StartTarget() {
  if (!kel::test::TgtServer::Available()) return false;
  g_dir = "/tmp/kelburn-bench-" + std::to_string(::getpid());
  const std::string& dir = g_dir;
  std::system(("mkdir -p " + dir).c_str());
  std::vector<char> block(2048);
  std::ofstream image(dir + "/rom.iso", std::ios::binary);
  for (uint32_t i = 0; i < kImageBlocks; ++i) {
    block[0] = char(i);
    image.write(block.data(), long(block.size()));
  }
  // Closing flushes the stream, so the whole image is in the file before the target opens it.
  image.close();
  std::string why;
  if (!g_tgt.Start(dir + "/rom.iso", dir + "/tgtd.log", why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  return true;
}

void Record(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(int64_t(bytes));
  // kIsRate makes the library divide the megabytes by the elapsed time. RateReporter finds this
  // counter by its exact name, so the two strings must stay equal.
  state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void PlainLibiscsi(benchmark::State& state) {
  iscsi_context* iscsi = iscsi_create_context("iqn.2026-01.org.kelburn:bench");
  iscsi_url* url = iscsi_parse_full_url(iscsi, g_tgt.URL().c_str());
  iscsi_set_targetname(iscsi, url->target);
  iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
  iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE_CRC32C);
  if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
    state.SkipWithError(iscsi_get_error(iscsi));
    return;
  }
  std::vector<uint8_t> buffer(kBlocksPerRead * 2048);
  uint32_t lba = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    scsi_task* task = iscsi_read10_sync(iscsi, url->lun, lba, kBlocksPerRead * 2048, 2048, 0, 0, 0, 0, 0);
    if (!task || task->status != SCSI_STATUS_GOOD) {
      state.SkipWithError("READ (10) failed");
      break;
    }
    // The received data belongs to the task, so it has to be copied out before the task is freed.
    std::memcpy(buffer.data(), task->datain.data, buffer.size());
    scsi_free_scsi_task(task);
    bytes += buffer.size();
    // Wraps to the start after the last read: 65,504 + 32 = 65,536, which becomes 0.
    lba = (lba + kBlocksPerRead) % kImageBlocks;
  }
  Record(state, bytes);
  iscsi_destroy_url(url);
  iscsi_logout_sync(iscsi);
  iscsi_destroy_context(iscsi);
}

void EngineRead10(benchmark::State& state) {
  auto d = std::make_unique<kel::TSCSIDevice>();
  // The URL must be in ExtraDrives before EnumerateDevices runs. FindDevice then looks for the
  // same URL, and its negative result is ruled out before the index is narrowed to uint8_t.
  d->ExtraDrives.push_back(g_tgt.URL());
  d->VersionText = "bench";
  if (!kel::EnumerateDevices(*d, false, "", "") || kel::FindDevice(*d, g_tgt.URL()) < 0 ||
      !kel::SelectDevice(*d, uint8_t(kel::FindDevice(*d, g_tgt.URL())))) {
    state.SkipWithError("the drive list has no iSCSI drive");
    return;
  }
  kel::ResetTransferSamples(*d);
  std::vector<uint8_t> buffer(kBlocksPerRead * 2048);
  uint32_t lba = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (!kel::Read10(*d, lba, kBlocksPerRead, buffer.data())) {
      state.SkipWithError("Read10 failed");
      break;
    }
    bytes += buffer.size();
    lba = (lba + kBlocksPerRead) % kImageBlocks;
  }
  Record(state, bytes);
}

// Keeps the measured rates for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("MB/s");
      if (it == r.counters.end()) continue;
      // The slot is chosen by the text "Engine" in the benchmark name, so renaming EngineRead10
      // without it would put both rates in slot 0.
      g_rates[r.benchmark_name().find("Engine") != std::string::npos ? 1 : 0] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Wall-clock time counts the waits for the target, which is another process; CPU time would leave
// them out.
BENCHMARK(PlainLibiscsi)->UseRealTime()->MinTime(2.0);
BENCHMARK(EngineRead10)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartTarget()) {
    std::fprintf(stderr, "tgt is not available; nothing measured\n");
    return 1;
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The target is stopped first, since its image and log lie in the folder removed next.
  g_tgt.Stop();
  std::system(("rm -rf " + g_dir).c_str());
  if (g_rates[0] > 0)
    std::printf("READ (10) 64 KiB over iSCSI: libiscsi %.0f MB/s, engine %.0f MB/s, engine/libiscsi %.1f %%\n",
                g_rates[0], g_rates[1], 100.0 * g_rates[1] / g_rates[0]);
  return 0;
}

#else

int main() {
  std::fprintf(stderr, "no iSCSI or no tgt on this system; nothing measured\n");
  return 1;
}

#endif
