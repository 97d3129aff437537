// Many threads of one process on one store, all starting at once in a fresh
// process state (so that resolving the store's path, opening the error log
// and loading the seal keys race too): plain and caller-given sets and gets,
// failing gets that write log records, sealing and unsealing, the locked
// update of the registration list, and a set that writes the hive. Every
// thread reads its own values back, every registration stays, and the log
// holds one whole record per failing get. Built and run under
// ThreadSanitizer too (preset tsan), where any data race fails it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "QOR_status.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

constexpr int kThreads = 12;
constexpr int kRounds = 60;

class ThreadsOfOneProcess : public IsolatedTest {};

TEST_F(ThreadsOfOneProcess, ShareOneStoreTheLogAndTheKeys) {
  const std::string cfg = store_dir();
  ::mkdir(cfg.c_str(), 0755);
  const std::string keys = dir_ / "seal.key";
  write_file(keys, "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n", 0600);
  write_file(hive_path(),
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\"" +
                 cfg + "\"\r\n\"SealKeyFile\"=\"" + keys + "\"\r\n");
  write_file(store_file(),
             "# shared by threads\r\nCFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + cfg + "\r\n");
  const std::string other_spelling = cfg + "/./QOR.cfg";

  std::atomic<long> failures{0};
  std::latch start(kThreads), opened(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto expect = [&](bool ok) {
        if (!ok) ++failures;
      };
      const std::string product = "Product" + std::to_string(t);
      const std::string missing = "Missing" + std::to_string(t);
      start.arrive_and_wait();
      expect(QOR_CfgRegister(product.c_str()) == 0);
      char first[16];
      unsigned short first_len = sizeof first;
      expect(QOR_getCfgData(("First" + std::to_string(t)).c_str(), first, &first_len) ==
             QOR_ERR_NO_ENTRY);
      // From here on the log is open for every thread.
      opened.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "t" + std::to_string(t) + "n" + std::to_string(i % 4);
        const std::string value = "value " + std::to_string(t) + "/" + std::to_string(i);
        const bool plain = i % 2 == 0;
        expect((plain
                    ? QOR_setCfgData(name.c_str(), value.c_str())
                    : QOR_setCfgDataEx(other_spelling.c_str(), name.c_str(), value.c_str())) == 0);
        char buffer[1025];
        unsigned short len = sizeof buffer;
        expect(QOR_getCfgData(name.c_str(), buffer, &len) == 0 &&
               std::string(buffer, len) == value);
        len = sizeof buffer;
        expect(QOR_getCfgDataEx(other_spelling.c_str(), missing.c_str(), buffer, &len) ==
               QOR_ERR_NO_ENTRY);

        char sealed[1024];
        const std::string id = "user" + std::to_string(t);
        const std::string password = "pw" + std::to_string(i);
        expect(CM_encryptIDPW(id.c_str(), password.c_str(), sealed, sizeof sealed) == 0);
        char id_out[256], password_out[256];
        expect(CM_decryptIDPW(sealed, id_out, sizeof id_out, password_out, sizeof password_out) ==
                   0 &&
               id == id_out && password == password_out);
        if (i % 10 == 0) expect(QOR_setCfgData("ProductInfo", ("\tp;CM;" + value).c_str()) == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QOR_CfgProductNo(), kThreads) << "a registration was lost";

  // One whole record per failing get once the log is open; records of threads
  // never mix in a line. (The records of the very first calls, made while
  // one thread is still opening the log, may be missing: the others go on
  // without waiting for it.)
  const std::string log = read_file(cfg + "/CFG_error.log");
  const std::regex record(
      R"(\d\d-\d\d \d\d:\d\d:\d\d,\d{5}:-,\[Error\],getConfigData error!:Missing\d+, \[[^\]]+\(\d+\)\])");
  long records = 0, broken = 0, first_records = 0;
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("First") != std::string::npos) ++first_records;
    if (line.find("Missing") == std::string::npos) continue;
    if (std::regex_match(line, record))
      ++records;
    else
      ++broken;
  }
  EXPECT_EQ(records, kThreads * kRounds);
  EXPECT_EQ(broken, 0);
  EXPECT_LE(first_records, kThreads);
  std::printf(
      "[ figures  ] threads: %d threads x %d rounds, %ld failures, %ld records whole, "
      "%ld broken; %ld of %d records of the first calls kept\n",
      kThreads, kRounds, failures.load(), records, broken, first_records, kThreads);
}

}  // namespace
}  // namespace qor::test
