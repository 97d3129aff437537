// Cost of sealing and unsealing per call, beside a floor measured in the same
// binary: the three key schedules and the block operations of the same
// record, with the key material already in memory. The exported functions
// add the per-call check of the hive and the key file (one stat each), the
// record and the hexadecimal text. The target is at most 3x the floor; the
// ratios are printed after the table. BM_SealStatEveryCall shows what the
// check of both files on every call (instead of every 100 ms) would cost.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "seal/cbcm.h"
#include "seal/keys.h"

namespace {

using qor::seal::KeyMaterial;
using qor::seal::Schedules;

KeyMaterial g_keys;

// An ID and a password of the given length each.
std::string field(int n, char c) { return std::string(static_cast<std::size_t>(n), c); }

// The padded plain record of a pair with these lengths.
std::vector<unsigned char> record_of(int id_len, int pw_len) {
  std::vector<unsigned char> r(static_cast<std::size_t>((id_len + pw_len + 4 + 7) / 8 * 8), 0);
  r[0] = static_cast<unsigned char>(id_len);
  r[1] = static_cast<unsigned char>(pw_len);
  for (int i = 0; i < id_len; ++i) r[2 + static_cast<std::size_t>(i)] = 'i';
  for (int i = 0; i < pw_len; ++i) r[3 + static_cast<std::size_t>(id_len + i)] = 'p';
  return r;
}

void BM_FloorSeal(benchmark::State& state) {
  std::vector<unsigned char> rec =
      record_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<unsigned char> out(rec.size());
  for (auto _ : state) {
    Schedules s(g_keys);
    if (!s.encrypt(rec.data(), out.data(), rec.size() / 8, g_keys.mask_iv)) {
      state.SkipWithError("the block cipher failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_Seal(benchmark::State& state) {
  const std::string id = field(static_cast<int>(state.range(0)), 'i');
  const std::string pw = field(static_cast<int>(state.range(1)), 'p');
  char out[1100];
  for (auto _ : state) {
    if (CM_encryptIDPW(id.c_str(), pw.c_str(), out, sizeof out) != 0) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out);
  }
}

void BM_SealStatEveryCall(benchmark::State& state) {
  qor::seal::testing::set_recheck_interval(std::chrono::milliseconds(0));
  BM_Seal(state);
  qor::seal::testing::set_recheck_interval(std::chrono::milliseconds(-1));
}

void BM_FloorUnseal(benchmark::State& state) {
  std::vector<unsigned char> rec =
      record_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<unsigned char> out(rec.size());
  for (auto _ : state) {
    Schedules s(g_keys);
    if (!s.decrypt(rec.data(), out.data(), rec.size() / 8, g_keys.mask_iv)) {
      state.SkipWithError("the block cipher failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_Unseal(benchmark::State& state) {
  const std::string id = field(static_cast<int>(state.range(0)), 'i');
  const std::string pw = field(static_cast<int>(state.range(1)), 'p');
  char sealed[1100], id_out[1024], pw_out[1024];
  if (CM_encryptIDPW(id.c_str(), pw.c_str(), sealed, sizeof sealed) != 0) {
    state.SkipWithError("seal");
    return;
  }
  for (auto _ : state) {
    if (CM_decryptIDPW(sealed, id_out, sizeof id_out, pw_out, sizeof pw_out) != 0)
      state.SkipWithError("unseal");
    benchmark::DoNotOptimize(id_out);
  }
}

BENCHMARK(BM_FloorSeal)->Args({3, 5})->Args({255, 255});
BENCHMARK(BM_Seal)->Args({3, 5})->Args({255, 255});
BENCHMARK(BM_SealStatEveryCall)->Args({3, 5});
BENCHMARK(BM_FloorUnseal)->Args({3, 5})->Args({255, 255});
BENCHMARK(BM_Unseal)->Args({3, 5})->Args({255, 255});

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void print_ratios() const {
    for (const char* op : {"Seal", "Unseal", "SealStatEveryCall"}) {
      for (const char* args : {"3/5", "255/255"}) {
        const std::string call = std::string("BM_") + op + "/" + args;
        const std::string floor = std::string("BM_Floor") +
                                  (std::string(op) == "Unseal" ? "Unseal" : "Seal") + "/" + args;
        auto c = times_.find(call), f = times_.find(floor);
        if (c == times_.end() || f == times_.end() || f->second <= 0) continue;
        std::printf("ratio %-17s %-7s %.2fx of the floor (target <= 3x)\n", op, args,
                    c->second / f->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // A hive and a key file of this run's own, left old enough that the key
  // cache trusts their times.
  char dir_template[] = "/tmp/bench_seal-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string key = std::string(dir) + "/seal.key";
  const std::string hive = std::string(dir) + "/registry.reg";
  const std::string text = "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n";
  std::ofstream(key) << text;
  ::chmod(key.c_str(), 0600);
  std::ofstream(hive) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
                      << "\"SealKeyFile\"=\"" << key << "\"\r\n";
  ::setenv("QOR_REGISTRY", hive.c_str(), 1);
  if (!qor::seal::parse_key_text(text, g_keys)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  ::unlink(key.c_str());
  ::unlink(hive.c_str());
  ::rmdir(dir);
  return 0;
}
