// Cost of the registration list's locked read-modify-write against a plain
// get followed by a set (what register did before, losing concurrent
// registrations), on a store of a few dozen entries; and of one handshake
// poll (a read of the result key).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QOR_api.h"
#include "store/store.h"

namespace {

// A store of its own in a temporary directory, for the life of the program.
class BenchStore {
 public:
  BenchStore() {
    char tmpl[] = "/tmp/qorbench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir_ + "/cfg");
    std::ofstream(dir_ + "/registry.reg")
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\""
        << dir_ << "/cfg\"\r\n";
    ::setenv("QOR_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    qor::store::testing::reset();
    for (int i = 0; i < 40; ++i)
      (void)QOR_setCfgData(("Setting" + std::to_string(i)).c_str(), "some value of a setting");
    (void)QOR_setCfgData("ProductRegistered", "Mail;Fax;Archive;");
  }
  ~BenchStore() { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

BenchStore& store() {
  static BenchStore s;
  return s;
}

void BM_RegisterUnregister(benchmark::State& state) {
  store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(QOR_CfgRegister("Bench"));
    benchmark::DoNotOptimize(QOR_CfgUnregister("Bench"));
  }
}
BENCHMARK(BM_RegisterUnregister);

// The same two changes as a get and a set each, without one hold of the lock.
void BM_GetSetPairs(benchmark::State& state) {
  store();
  char list[1025];
  for (auto _ : state) {
    for (const char* next : {"Mail;Fax;Archive;Bench;", "Mail;Fax;Archive;"}) {
      unsigned short len = 1024;
      benchmark::DoNotOptimize(QOR_getCfgData("ProductRegistered", list, &len));
      benchmark::DoNotOptimize(QOR_setCfgData("ProductRegistered", next));
    }
  }
}
BENCHMARK(BM_GetSetPairs);

void BM_ResultPoll(benchmark::State& state) {
  store();
  (void)QOR_setCfgData("AddProductResult", "");
  char answer[1024];
  for (auto _ : state) {
    unsigned short len = sizeof answer;
    benchmark::DoNotOptimize(QOR_getCfgData("AddProductResult", answer, &len));
  }
}
BENCHMARK(BM_ResultPoll);

}  // namespace
