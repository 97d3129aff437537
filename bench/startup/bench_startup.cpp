// Start-up cost of a whole process, measured by spawning programs side by
// side on the same data: `qorcfg get --file F NAME` on a 1,000-entry store,
// `git config --file G --get` on the same entries, a static C program that
// calls the library's get once, and a dynamically linked program that
// dlopen()s the shared library and gets once (or loads libcrypto alone, or
// does nothing at all). Every iteration is one fork/exec/wait; the standard
// streams go to /dev/null. A summary of the ratios ends the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kEntries = 1000;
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

Workspace* g_ws = nullptr;

// Runs `argv` (argv[0] searched on PATH) with its output thrown away; its
// exit code, or -1.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void spawn_loop(benchmark::State& state, const std::vector<std::string>& argv) {
  if (run(argv) != 0) {
    state.SkipWithError(("cannot run " + argv[0]).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run(argv));
}

void BM_qorcfg_get(benchmark::State& state) {
  spawn_loop(state, {QORCFG_BINARY, "get", "--file", g_ws->store_path(), kName});
}
void BM_git_config_get(benchmark::State& state) {
  spawn_loop(state, {"git", "config", "--file", g_ws->git_path(), "--get", "s.name0500"});
}
void BM_static_c_get(benchmark::State& state) {
  spawn_loop(state, {GET_ONCE_BINARY, g_ws->store_path(), kName});
}
void BM_dlopen_library_get(benchmark::State& state) {
  spawn_loop(state, {DLOPEN_BINARY, LIBRARY_FILE, g_ws->store_path(), kName});
}
void BM_dlopen_libcrypto_only(benchmark::State& state) {
  spawn_loop(state, {DLOPEN_BINARY, CRYPTO_FILE});
}
void BM_empty_program(benchmark::State& state) { spawn_loop(state, {EMPTY_BINARY}); }

BENCHMARK(BM_qorcfg_get)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_git_config_get)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_static_c_get)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dlopen_library_get)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dlopen_libcrypto_only)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_empty_program)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the median time per run of every benchmark (over its repetitions).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;  // the aggregates only, when there are repetitions
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred || run.repetitions <= 1)
        shown.push_back(run);
      if (run.run_type == Run::RT_Aggregate || run.error_occurred || run.iterations == 0) continue;
      seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                     static_cast<double>(run.iterations));
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  // The median in microseconds, or 0 when the benchmark did not run.
  [[nodiscard]] double us(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return 1e6 * (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

void print_summary(const Collector& c) {
  const double tool = c.us("BM_qorcfg_get"), git = c.us("BM_git_config_get");
  const double floor = c.us("BM_static_c_get"), dl = c.us("BM_dlopen_library_get");
  const double crypto = c.us("BM_dlopen_libcrypto_only"), empty = c.us("BM_empty_program");
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nSummary (microseconds per process, medians; %d-entry store)\n", kEntries);
  std::printf("  qorcfg get                     %8.0f\n", tool);
  std::printf("  git config --get               %8.0f\n", git);
  std::printf("  static C program, one get      %8.0f\n", floor);
  std::printf("  dlopen(library) + first get    %8.0f  (%.0f over an empty program)\n", dl,
              dl - empty);
  std::printf("  dlopen(libcrypto) alone        %8.0f  (%.0f over an empty program)\n", crypto,
              crypto - empty);
  std::printf("  empty dynamic C program        %8.0f\n", empty);
  const double to_git = ratio(tool, git), to_floor = ratio(tool, floor);
  std::printf("\nTargets\n");
  std::printf("  qorcfg / git config      %5.2f  (<= 0.50)  %s\n", to_git,
              verdict(to_git > 0 && to_git <= 0.5));
  std::printf("  qorcfg / static C get    %5.2f  (<= 1.50)  %s\n", to_floor,
              verdict(to_floor > 0 && to_floor <= 1.5));
}

}  // namespace

int main(int argc, char** argv) {
  // Process start-up is noisy on a shared machine: every benchmark runs five
  // times, interleaved at random, and the summary takes medians. Flags given
  // on the command line come later and win.
  std::vector<char*> args{argv[0]};
  char reps[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps);
  args.push_back(interleave);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  Workspace ws;
  g_ws = &ws;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_summary(collector);
  benchmark::Shutdown();
  return 0;
}
