// Crash safety of the store and of the settings hive: writers killed at
// random moments (SIGKILL; on Windows TerminateProcess), round after round,
// on one file that also holds comments and lines of other programs, while
// readers get an entry that is always there in a loop beside them. After
// every round the file loads, every set that had been acknowledged is there
// (a set in flight when its writer died may or may not be), no foreign line
// is lost, no reader's get found the store missing or unloadable, and
// nothing but the store and its writers' queue is left once the next write
// is done. On Windows a writer ended between the replace's two moves leaves
// the old file under its backup name, and the next call, a reader's get as
// a writer's set, puts it back. QOR_KILLS sets the number of kills (100 by
// default; the long run asks for 1,000 or more). The hive loop, of the
// settings hive file, runs on POSIX (on Windows the hive is the registry).
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "tests/reliability/harness.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWritersPerRound = 4;
constexpr int kReadersPerRound = 2;
// The entry every reader gets: always in the store, never set.
constexpr const char* kReadName = "Indented";
constexpr const char* kReadValue = "entry with leading blanks";

// What the test knows of one name: the last value whose set was acknowledged
// and the one a writer was setting when it died (-1: none).
struct Known {
  int acked = -1;
  int pending = -1;
};

// Writer `slot` sets names of its own: mostly one of 16 names again
// (rewrites), every fifth set a new one (appends).
std::string name_for(int slot, int seq) {
  return seq % 5 == 0 ? "w" + std::to_string(slot) + "n" + std::to_string(seq)
                      : "w" + std::to_string(slot) + "k" + std::to_string(seq % 16);
}
// Values of varying length, so that the file grows and shrinks.
std::string value_for(int seq) {
  return "v" + std::to_string(seq) + "-" + std::string(static_cast<std::size_t>(seq % 97), 'x');
}

// A store writer: "writer <store> <slot> <first seq>" sets names of the
// slot until it is killed, saying "set <seq> <name>" before each set and
// "acked <seq> <name>" once it returned 0; it ends with 1 when a set fails.
QOR_CHILD_ROLE(store_writer) {
  if (args.size() != 3) return 2;
  const int slot = std::stoi(args[1]);
  for (int seq = std::stoi(args[2]);; ++seq) {
    const std::string name = name_for(slot, seq);
    const std::string note = std::to_string(seq) + " " + name + "\n";
    child_says("set " + note);
    if (QOR_setCfgDataEx(args[0].c_str(), name.c_str(), value_for(seq).c_str()) != 0) return 1;
    child_says("acked " + note);
  }
}

// A store reader: "reader <store>" gets kReadName until it is killed,
// saying "gets 64" after every 64 gets and "bad <code> <value>" for a get
// that did not give kReadValue.
QOR_CHILD_ROLE(store_reader) {
  if (args.size() != 1) return 2;
  for (long n = 1;; ++n) {
    char buffer[256];
    unsigned short len = sizeof buffer;
    const int rc = QOR_getCfgDataEx(args[0].c_str(), kReadName, buffer, &len);
    if (rc != 0 || std::string(buffer, len) != kReadValue)
      child_says("bad " + std::to_string(rc) + " " + (rc == 0 ? std::string(buffer, len) : "") +
                 "\n");
    if (n % 64 == 0) child_says("gets 64\n");
  }
}

struct Tally {
  long kills = 0, acknowledged = 0, lost = 0, unparsable = 0, leftovers = 0, foreign_lost = 0,
       put_back = 0, gets = 0, bad_gets = 0;
};

// Adds what one reader said to `tally`; the failed gets' lines are
// returned.
std::string take_reads(const std::string& said, Tally& tally) {
  std::istringstream lines(said);
  std::string bad;
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;  // cut short by the kill
    if (line == "gets 64") {
      tally.gets += 64;
    } else if (line.starts_with("bad ")) {
      ++tally.gets;
      ++tally.bad_gets;
      bad += line + "; ";
    }
  }
  return bad;
}

// Applies what one writer said to `known`.
void take_notes(const std::string& said, std::map<std::string, Known>& known, Tally& tally,
                int& next_seq) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;  // cut short by the kill
    std::istringstream words(line);
    std::string kind, name;
    int seq = -1;
    if (!(words >> kind >> seq >> name)) continue;
    Known& k = known[name];
    if (kind == "set") {
      k.pending = seq;
    } else if (kind == "acked") {
      k.acked = seq;
      k.pending = -1;
      ++tally.acknowledged;
    }
    next_seq = std::max(next_seq, seq + 1);
  }
}

// What a killed writer may leave besides the file: its temporary file and,
// on Windows, the old file under its backup name.
std::vector<std::string> leftovers_of(const std::string& dir, const std::string& file) {
  std::vector<std::string> left = files_with_prefix(dir, "." + file + ".tmp-");
  for (const std::string& old : files_with_prefix(dir, "." + file + ".old-")) left.push_back(old);
  return left;
}

class KillLoop : public IsolatedTest {
 protected:
  const unsigned seed_ = std::random_device{}();
  std::mt19937 random_{seed_};
  const long wanted_ = count_from_env("QOR_KILLS", 100);
};

const std::vector<std::string> kStoreForeign = {
    "# the store of the kill loop: these lines belong to no entry",
    "",
    "  # an indented comment with = in it",
    "a line of another program",
    "   Indented=entry with leading blanks",
    "#commented=out",
};

TEST_F(KillLoop, StoreWritersKilledAtRandomMoments) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::string path = dir_ / "QOR.cfg";
  std::string initial;
  for (const std::string& line : kStoreForeign) initial += line + "\r\n";
  write_file(path, initial);
  // How long one set takes here: the kills fall some sets apart.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(QOR_setCfgDataEx(path.c_str(), "probe", value_for(i).c_str()), 0);
  const auto typical =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) /
      4;
  // The window the kills fall in adapts to the machine's pace: it widens
  // after a round in which no set got through after the first ones.
  long window_us = std::max<long>(typical.count() * 3, 100);

  std::map<std::string, Known> known;
  std::vector<int> next_seq(kWritersPerRound, 0);
  Tally tally;
  for (int round = 0; tally.kills < wanted_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> writers, readers;
    for (int slot = 0; slot < kWritersPerRound; ++slot) {
      writers.push_back(ChildProcess::self(
          "store_writer", {path, std::to_string(slot), std::to_string(next_seq[slot])}));
      ASSERT_TRUE(writers.back()->started());
    }
    for (int i = 0; i < kReadersPerRound; ++i) {
      readers.push_back(ChildProcess::self("store_reader", {path}));
      ASSERT_TRUE(readers.back()->started());
    }
    // Every writer is under way (one set acknowledged) before any is killed:
    // on Windows the others would wait out the lock's bound behind a writer
    // killed while it held the lock.
    for (auto& w : writers)
      ASSERT_TRUE(w->wait_for_output("acked ", 60s)) << "a writer made no set: " << w->err();
    std::uniform_int_distribution<long> pause_us(0, window_us);
    for (auto& w : writers) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random_)));
      w->kill();
    }
    const long acknowledged_before = tally.acknowledged;
    for (int slot = 0; slot < kWritersPerRound; ++slot) {
      ASSERT_EQ(writers[slot]->wait(), kKilled)
          << "a writer stopped by itself: a set failed " << writers[slot]->err();
      ++tally.kills;
      take_notes(writers[slot]->out(), known, tally, next_seq[slot]);
    }
    if (tally.acknowledged <= acknowledged_before + kWritersPerRound) window_us = window_us * 3 / 2;
    // The readers go on over what the killed writers left (on Windows
    // perhaps no file at the path, the old one under its backup name) until
    // each has made more gets since, then they are killed too, wherever they
    // are (a reader ended holding the lock holds up nobody for long).
    for (auto& r : readers) {
      const std::size_t said = r->out().size();
      for (int wait = 0; wait < 400 && r->out().size() == said; ++wait)
        std::this_thread::sleep_for(5ms);
      r->kill();
    }
    for (auto& r : readers) {
      EXPECT_EQ(r->wait(), kKilled) << "a reader stopped by itself " << r->err();
      const std::string bad = take_reads(r->out(), tally);
      EXPECT_TRUE(bad.empty()) << "gets that failed: " << bad;
    }

    const std::vector<std::string> left = leftovers_of(dir_.path(), "QOR.cfg");
    EXPECT_LE(left.size(), static_cast<std::size_t>(kWritersPerRound))
        << "more files left than writers killed";
    // A file a writer left under its backup name is put back by the next
    // call; everywhere else the file is always there.
    const bool present = exists(path);
#ifdef _WIN32
    if (!present) {
      ++tally.put_back;
      ASSERT_EQ(QOR_setCfgDataEx(path.c_str(), "sweep", std::to_string(round).c_str()), 0);
    }
#else
    ASSERT_TRUE(present) << "the store is gone";
#endif
    char probe[8];
    unsigned short probe_len = sizeof probe;
    if (QOR_getCfgDataEx(path.c_str(), "Indented", probe, &probe_len) == QOR_ERR_CFG_FILE) {
      ++tally.unparsable;
      ADD_FAILURE() << "the store no longer loads";
      break;
    }
    for (auto& [name, k] : known) {
      char buffer[1025];
      unsigned short len = sizeof buffer;
      const int rc = QOR_getCfgDataEx(path.c_str(), name.c_str(), buffer, &len);
      const std::string got = rc == 0 ? std::string(buffer, len) : std::string();
      const bool is_acked = k.acked >= 0 && rc == 0 && got == value_for(k.acked);
      const bool is_pending = k.pending >= 0 && rc == 0 && got == value_for(k.pending);
      const bool never_set = k.acked < 0 && rc == QOR_ERR_NO_ENTRY;
      if (!is_acked && !is_pending && !never_set) {
        ++tally.lost;
        ADD_FAILURE() << name << ": got " << rc << " '" << got << "', acknowledged " << k.acked
                      << ", in flight " << k.pending;
      }
      // What a dead writer left is now the state to keep.
      if (is_pending) k.acked = k.pending;
      k.pending = -1;
    }
    if (std::string m = missing_line(read_file(path), kStoreForeign); !m.empty()) {
      ++tally.foreign_lost;
      ADD_FAILURE() << "lost the line '" << m << "'";
    }
    // The next set removes what the killed writers left.
    ASSERT_EQ(QOR_setCfgDataEx(path.c_str(), "sweep", std::to_string(round).c_str()), 0);
    const std::vector<std::string> still = leftovers_of(dir_.path(), "QOR.cfg");
    tally.leftovers += static_cast<long>(still.size());
    EXPECT_TRUE(still.empty()) << still.size() << " files survived the next set, " << still[0];
  }
#ifdef _WIN32
  figures(
      "store: %ld kills, %ld acknowledged, %ld lost, %ld unparsable, %ld leftovers, "
      "%ld put back from the backup name; readers: %ld gets, %ld failed",
      tally.kills, tally.acknowledged, tally.lost + tally.foreign_lost, tally.unparsable,
      tally.leftovers, tally.put_back, tally.gets, tally.bad_gets);
#else
  figures(
      "store: %ld kills, %ld acknowledged, %ld lost, %ld unparsable, %ld leftovers; "
      "readers: %ld gets, %ld failed",
      tally.kills, tally.acknowledged, tally.lost + tally.foreign_lost, tally.unparsable,
      tally.leftovers, tally.gets, tally.bad_gets);
#endif
  EXPECT_GE(tally.acknowledged, tally.kills / 4) << "the writers hardly ever got to set anything";
  EXPECT_GT(tally.gets, 0) << "the readers never got through";
}

#ifndef _WIN32
const std::vector<std::string> kHiveForeign = {
    "REGEDIT4",
    "",
    "; a comment of the administrator",
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]",
    "\"ConfigDir\"=\"/srv/qor\"",
    "\"Blob\"=hex:01,02,\\",
    "  03,04",
    "@=\"default value\"",
    "",
    "[HKEY_CURRENT_USER\\Software\\Other]",
    "\"Foreign\"=\"kept\"",
};

// The values `qorcfg hive list` shows under the product key, by name; false
// when the hive does not load.
bool list_hive(const std::string& hive, std::map<std::string, std::string>& out) {
  ChildProcess lister(QORCFG_BINARY, {"--registry", hive, "hive", "list"});
  if (lister.wait() != 0) return false;
  const std::string text = lister.out();
  out.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) return false;
    if (line.compare(0, tab1, "SOFTWARE\\VantorSoft\\QOR") != 0) continue;
    out[line.substr(tab1 + 1, tab2 - tab1 - 1)] = line.substr(tab2 + 1);
  }
  return true;
}

TEST_F(KillLoop, HiveWritersKilledAtRandomMoments) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::string hive = hive_path();
  std::string initial;
  for (const std::string& line : kHiveForeign) initial += line + "\r\n";
  write_file(hive, initial);
  auto hive_set = [&](const std::string& name, const std::string& value) {
    ChildOptions quiet;
    quiet.capture = false;
    return std::make_unique<ChildProcess>(
        QORCFG_BINARY,
        std::vector<std::string>{"--registry", hive, "hive", "set", "QOR", name, value}, quiet);
  };

  // How long one write takes here: the kills fall within that time.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(hive_set("Probe", "1")->wait(), 0);
  const auto typical =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The window the kills fall in adapts to the machine's pace: it widens
  // after a round in which no write finished and narrows after one in which
  // none was killed.
  long window_us = std::max<long>(typical.count() * 6 / 5, 100);

  std::map<std::string, Known> known;
  Tally tally;
  int seq = 0;
  for (int round = 0; tally.kills < wanted_; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<std::string, int>> sets;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    const auto start = std::chrono::steady_clock::now();
    for (int slot = 0; slot < kWritersPerRound; ++slot, ++seq) {
      sets.emplace_back(name_for(slot, seq), seq);
      known[sets.back().first].pending = seq;
      writers.push_back(hive_set(sets.back().first, value_for(seq)));
    }
    std::uniform_int_distribution<long> pause_us(0, window_us);
    std::vector<long> at;
    for (int i = 0; i < kWritersPerRound; ++i) at.push_back(pause_us(random_));
    const long kills_before = tally.kills, acknowledged_before = tally.acknowledged;
    for (int slot = 0; slot < kWritersPerRound; ++slot) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(at[slot]));
      writers[slot]->kill();
    }
    for (int slot = 0; slot < kWritersPerRound; ++slot) {
      const int rc = writers[slot]->wait();
      Known& k = known[sets[slot].first];
      if (rc == kKilled) {
        ++tally.kills;
      } else {
        ASSERT_EQ(rc, 0) << "a hive set failed";
        k.acked = sets[slot].second;
        k.pending = -1;
        ++tally.acknowledged;
      }
    }
    if (tally.acknowledged == acknowledged_before) window_us = window_us * 5 / 4;
    if (tally.kills == kills_before) window_us = std::max<long>(window_us * 4 / 5, 100);

    std::map<std::string, std::string> values;
    if (!list_hive(hive, values)) {
      ++tally.unparsable;
      ADD_FAILURE() << "the hive no longer loads";
      break;
    }
    for (auto& [name, k] : known) {
      auto it = values.find(name);
      const bool is_acked = k.acked >= 0 && it != values.end() && it->second == value_for(k.acked);
      const bool is_pending =
          k.pending >= 0 && it != values.end() && it->second == value_for(k.pending);
      const bool never_set = k.acked < 0 && it == values.end();
      if (!is_acked && !is_pending && !never_set) {
        ++tally.lost;
        ADD_FAILURE() << name << ": got '" << (it == values.end() ? "(none)" : it->second)
                      << "', acknowledged " << k.acked << ", in flight " << k.pending;
      }
      if (is_pending) k.acked = k.pending;
      k.pending = -1;
    }
    if (std::string m = missing_line(read_file(hive), kHiveForeign); !m.empty()) {
      ++tally.foreign_lost;
      ADD_FAILURE() << "lost the line '" << m << "'";
    }
    ASSERT_EQ(hive_set("Sweep", std::to_string(round))->wait(), 0);
    const auto left = files_with_prefix(dir_.path(), ".registry.reg.tmp-");
    tally.leftovers += static_cast<long>(left.size());
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files survived the next write";
  }
  figures("hive: %ld kills, %ld acknowledged, %ld lost, %ld unparsable, %ld leftovers", tally.kills,
          tally.acknowledged, tally.lost + tally.foreign_lost, tally.unparsable, tally.leftovers);
  EXPECT_GT(tally.acknowledged, 0) << "no hive write ever finished";
}
#endif

}  // namespace
}  // namespace qor::test
