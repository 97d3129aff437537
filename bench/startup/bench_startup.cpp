// Start-up cost of a whole process, measured by running programs side by
// side on the same data: `qorcfg get --file F NAME` on a 1,000-entry store,
// `git config --file G --get` on the same entries, a static C program that
// calls the library's get once, the full tool's own get (what qorcfg hands
// every other command to), and dynamically linked programs that dlopen()
// the shared library and get once, or a module with the get path alone (no
// libcrypto), or libcrypto alone, or do nothing at all.
//
// Process start-up on a shared machine drifts by tens of per cent within
// seconds, so the programs are compared round by round: each iteration runs
// every program once, in an order that turns each round, and a ratio is
// taken within each round; a repetition's figure is the median over its
// rounds, and the summary shows every repetition and their median. Before
// the runs every program file (git's too) is dropped from the page cache,
// so that each starts as it does after a reboot rather than from pages a
// linker or a copy left behind. Pin the run to a few cores (taskset -c).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_run.h"

namespace {

using qor::bench::median;

constexpr int kEntries = 1000;
constexpr int kRounds = 200;  // rounds per repetition
constexpr int kRepetitions = 5;
constexpr const char* kName = "Name0500";

// A temporary directory with the store and the git configuration file.
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/qor-startup-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream store(store_path(), std::ios::binary);
    std::ofstream git(git_path(), std::ios::binary);
    git << "[s]\n";
    char line[64];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(line, sizeof line, "Name%04d=value number %d\r\n", i, i);
      store << line;
      std::snprintf(line, sizeof line, "\tname%04d = value number %d\n", i, i);
      git << line;
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    std::remove(store_path().c_str());
    std::remove(git_path().c_str());
    ::rmdir(dir_.c_str());
  }
  [[nodiscard]] std::string store_path() const { return dir_ + "/QOR.cfg"; }
  [[nodiscard]] std::string git_path() const { return dir_ + "/git.cfg"; }

 private:
  std::string dir_;
};

// The programs compared, in the order of the summary.
enum Program : std::size_t {
  kTool,       // qorcfg get
  kGit,        // git config --get
  kFloor,      // static C program, one get
  kFullTool,   // the full tool's get (static builds only)
  kDlLibrary,  // dlopen(libQORCfgApi.so) + first get
  kDlGetOnly,  // dlopen(get path alone) + first get
  kDlCrypto,   // dlopen(libcrypto) alone
  kEmpty,      // empty dynamic C program
  kPrograms
};

constexpr const char* kLabels[kPrograms] = {
    "qorcfg get",
    "git config --get",
    "static C program, one get",
    "full tool's get",
    "dlopen(library) + first get",
    "dlopen(get path only) + get",
    "dlopen(libcrypto) alone",
    "empty dynamic C program",
};

std::vector<std::vector<std::string>> command_lines(const Workspace& ws) {
  std::vector<std::vector<std::string>> c(kPrograms);
  c[kTool] = {QORCFG_BINARY, "get", "--file", ws.store_path(), kName};
  c[kGit] = {
      qor::bench::find_program("git"), "config", "--file", ws.git_path(), "--get", "s.name0500"};
  c[kFloor] = {GET_ONCE_BINARY, ws.store_path(), kName};
  if (std::string(QORCFG_FULL_BINARY).empty()) {
    c[kFullTool] = {};
  } else {
    c[kFullTool] = {QORCFG_FULL_BINARY, "get", "--file", ws.store_path(), kName};
  }
  c[kDlLibrary] = {DLOPEN_BINARY, LIBRARY_FILE, ws.store_path(), kName};
  c[kDlGetOnly] = {DLOPEN_BINARY, GET_ONLY_FILE, ws.store_path(), kName};
  c[kDlCrypto] = {DLOPEN_BINARY, CRYPTO_FILE};
  c[kEmpty] = {EMPTY_BINARY};
  return c;
}

// One repetition's medians.
struct Repetition {
  double us[kPrograms] = {};        // median microseconds per process
  double faults[kPrograms] = {};    // median page faults per process
  double to_git = 0, to_floor = 0;  // median of the rounds' ratios of qorcfg get
};

const Workspace* g_ws = nullptr;
std::vector<Repetition> g_repetitions;

void BM_side_by_side(benchmark::State& state) {
  const auto cmds = command_lines(*g_ws);
  for (std::size_t p = 0; p < kPrograms; ++p) {
    if (cmds[p].empty()) continue;
    if (cmds[p][0].empty() || qor::bench::run_process(cmds[p]).exit_code != 0) {
      state.SkipWithError(("cannot run " + std::string(kLabels[p])).c_str());
      return;
    }
  }
  std::vector<double> seconds[kPrograms], faults[kPrograms], to_git, to_floor;
  std::size_t turn = 0;
  for (auto _ : state) {
    double round[kPrograms] = {};
    for (std::size_t i = 0; i < kPrograms; ++i) {
      const std::size_t p = (i + turn) % kPrograms;
      if (cmds[p].empty()) continue;
      const qor::bench::ProcessRun r = qor::bench::run_process(cmds[p]);
      round[p] = r.seconds;
      seconds[p].push_back(r.seconds);
      faults[p].push_back(static_cast<double>(r.minor_faults));
    }
    ++turn;
    to_git.push_back(round[kTool] / round[kGit]);
    to_floor.push_back(round[kTool] / round[kFloor]);
  }
  Repetition rep;
  for (std::size_t p = 0; p < kPrograms; ++p) {
    rep.us[p] = 1e6 * median(seconds[p]);
    rep.faults[p] = median(faults[p]);
  }
  rep.to_git = median(to_git);
  rep.to_floor = median(to_floor);
  g_repetitions.push_back(rep);
  state.counters["qorcfg_us"] = rep.us[kTool];
  state.counters["git_us"] = rep.us[kGit];
  state.counters["static_c_us"] = rep.us[kFloor];
  state.counters["to_git"] = rep.to_git;
  state.counters["to_static_c"] = rep.to_floor;
}
BENCHMARK(BM_side_by_side)
    ->Iterations(kRounds)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void print_summary() {
  if (g_repetitions.empty()) return;
  const std::size_t n = g_repetitions.size();
  auto across = [&](auto field) {
    std::vector<double> v;
    for (const Repetition& r : g_repetitions) v.push_back(field(r));
    return median(v);
  };
  std::printf("\nSummary (%d-entry store; medians over %zu repetitions of %d rounds)\n", kEntries,
              n, kRounds);
  std::printf("  %-30s %9s %7s\n", "program", "us/proc", "faults");
  for (std::size_t p = 0; p < kPrograms; ++p) {
    if (g_repetitions[0].us[p] == 0) continue;
    std::printf("  %-30s %9.0f %7.0f\n", kLabels[p],
                across([p](const Repetition& r) { return r.us[p]; }),
                across([p](const Repetition& r) { return r.faults[p]; }));
  }
  const double empty = across([](const Repetition& r) { return r.us[kEmpty]; });
  auto over_empty = [&](Program p) {
    return across([p](const Repetition& r) { return r.us[p]; }) - empty;
  };
  std::printf(
      "\nShared library, over an empty program: dlopen + first get %.0f us; the get path "
      "alone (no libcrypto) %.0f us; libcrypto alone %.0f us\n",
      over_empty(kDlLibrary), over_empty(kDlGetOnly), over_empty(kDlCrypto));

  std::printf("\nqorcfg get, ratio within each round (median per repetition)\n");
  std::printf("  repetition  to git config  to static C get\n");
  double git_lo = 1e9, git_hi = 0, c_lo = 1e9, c_hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Repetition& r = g_repetitions[i];
    std::printf("  %10zu  %13.2f  %15.2f\n", i + 1, r.to_git, r.to_floor);
    git_lo = std::min(git_lo, r.to_git), git_hi = std::max(git_hi, r.to_git);
    c_lo = std::min(c_lo, r.to_floor), c_hi = std::max(c_hi, r.to_floor);
  }
  const double to_git = across([](const Repetition& r) { return r.to_git; });
  const double to_floor = across([](const Repetition& r) { return r.to_floor; });
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nTargets (median of the repetitions, range in brackets)\n");
  std::printf("  qorcfg / git config      %5.2f [%.2f-%.2f]  (<= 0.50)  %s\n", to_git, git_lo,
              git_hi, verdict(to_git <= 0.5));
  std::printf("  qorcfg / static C get    %5.2f [%.2f-%.2f]  (<= 1.50)  %s\n", to_floor, c_lo, c_hi,
              verdict(to_floor <= 1.5));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Workspace ws;
  g_ws = &ws;
  for (const auto& cmd : command_lines(ws))
    if (!cmd.empty() && !cmd[0].empty()) qor::bench::drop_from_page_cache(cmd[0]);
  for (const char* lib : {LIBRARY_FILE, GET_ONLY_FILE}) qor::bench::drop_from_page_cache(lib);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
