// Model-based test of the store's sets: random sequences of sets on one file,
// with names and values drawn from a hostile alphabet (every byte a set must
// refuse, bare CRs, blanks, bytes above 127), and the file now and then put
// back by hand in a form the store did not write (LF-only lines, CR CR LF,
// a last line with no LF or a bare CR at its end). A small in-memory model
// of the file, written from the format's rules alone, says what each set
// must return and what the file must then hold: after every step the file
// equals the model's text byte for byte, and gets read what the model reads.
//
// Bounded for the test run (QOR_MODEL_STEPS, default 600 steps); set it
// higher for a long run, and QOR_MODEL_SEED to repeat one. The steps run,
// and how many rewrites found the file already in written form (the
// rewrite's fast path), are printed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// ---------------------------------------------------------------------------
// The model: the file's text and what it reads as, from the format's rules.

struct ModelLine {
  std::string raw;  // the line's bytes with its end, as in the file
  bool entry = false;
  std::string name, value;
};

// Splits `text` into lines and reads each: the end is the LF (if any) and up
// to two CRs before it; blanks (spaces) lead; "#" or nothing is a comment;
// no "=" is another line; else name "=" value.
std::vector<ModelLine> lines_of(const std::string& text) {
  std::vector<ModelLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
    ModelLine l;
    l.raw = text.substr(at, next - at);
    std::string body = l.raw;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    for (int i = 0; i < 2 && !body.empty() && body.back() == '\r'; ++i) body.pop_back();
    std::size_t start = body.find_first_not_of(' ');
    if (start != std::string::npos && body[start] != '#') {
      std::size_t eq = body.find('=', start);
      if (eq != std::string::npos) {
        l.entry = true;
        l.name = body.substr(start, eq - start);
        l.value = body.substr(eq + 1);
      }
    }
    lines.push_back(std::move(l));
    at = next;
  }
  return lines;
}

class Model {
 public:
  explicit Model(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }

  // nullopt when the file fails to load (a field over 1024, a name twice).
  [[nodiscard]] std::optional<std::map<std::string, std::string>> entries() const {
    std::map<std::string, std::string> out;
    for (const ModelLine& l : lines_of(text_)) {
      if (!l.entry) continue;
      if (l.name.size() > 1024 || l.value.size() > 1024) return std::nullopt;
      if (!out.emplace(l.name, l.value).second) return std::nullopt;
    }
    return out;
  }

  // Every line ends in CR LF (the form the store writes).
  [[nodiscard]] bool in_written_form() const {
    for (const ModelLine& l : lines_of(text_))
      if (l.raw.size() < 2 || l.raw.compare(l.raw.size() - 2, 2, "\r\n") != 0) return false;
    return true;
  }

  // What a set must return; the text changes as the set must change it.
  int set(const std::string& name, const std::string& value, bool& rewrote_written_form) {
    rewrote_written_form = false;
    const bool bad_name = name.empty() || name.size() > 1024 || name[0] == '#' || name[0] == ' ' ||
                          name.find_first_of("=\r\n") != std::string::npos;
    const bool bad_value = value.size() > 1024 || value.find_first_of("\r\n") != std::string::npos;
    if (bad_name || bad_value) return QOR_ERR_ILLEGAL_PARAMETERS;
    const auto table = entries();
    if (!table) return QOR_ERR_CFG_FILE;
    const auto found = table->find(name);
    if (found == table->end()) {
      // Appended after a line end: CR LF, or the LF alone after a bare CR.
      text_ += !text_.empty() && text_.back() == '\r' ? "\n" : "\r\n";
      text_ += name + "=" + value + "\r\n";
      return 0;
    }
    if (found->second == value) return 0;
    rewrote_written_form = in_written_form();
    std::string next;
    for (const ModelLine& l : lines_of(text_)) {
      if (l.entry && l.name == name) {
        next += name + "=" + value + "\r\n";
        continue;
      }
      std::string raw = l.raw;  // kept, its end made CR LF
      if (!raw.empty() && raw.back() == '\n') raw.pop_back();
      next += raw;
      next += !raw.empty() && raw.back() == '\r' ? "\n" : "\r\n";
    }
    text_ = std::move(next);
    return 0;
  }

 private:
  std::string text_;
};

// ---------------------------------------------------------------------------
// Random inputs.

class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Mostly a few short names that come back (so rewrites happen), now and
  // then anything from the hostile alphabet or a name at or past the limit.
  std::string name() {
    static const char* const kNames[] = {"a", "b", "Key", "key", "k 1", "x\ty", "\xe9t\xe9", "z"};
    switch (below(10)) {
      case 0:
        return hostile(below(6));
      case 1:
        return std::string(below(2) == 0 ? 1024 : 1025, 'n');
      default:
        return kNames[below(std::size(kNames))];
    }
  }

  std::string value() {
    static const char* const kValues[] = {"1",     "2",        "OK",  "",
                                          " lead", "trail \t", "a=b", "\x80\xff"};
    switch (below(8)) {
      case 0:
      case 1:
        return hostile(below(9));
      case 2:
        return std::string(below(2) == 0 ? 1024 : 1025, 'v');
      default:
        return kValues[below(std::size(kValues))];
    }
  }

  // A file as a person or another tool might leave it: lines of entries,
  // comments and other text, each ended by LF, CR LF or CR CR LF, the last
  // one perhaps with no LF or with bare CRs only. No name twice.
  std::string hand_made_file() {
    static const char* const kEnds[] = {"\r\n", "\n", "\r\r\n", "\r\r\r\n"};
    static const char* const kLastEnds[] = {"", "\r", "\r\r", "\n", "\r\n"};
    static const char* const kOther[] = {"# note", "", "  ", "word", "  #x=1", "a\rb"};
    std::string text;
    std::vector<std::string> used;
    const std::size_t n = below(7);
    for (std::size_t i = 0; i < n; ++i) {
      std::string line;
      if (below(3) == 0) {
        line = kOther[below(std::size(kOther))];
      } else {
        std::string nm = name();
        if (nm.size() > 16 || nm.empty() || nm[0] == '#' || nm[0] == ' ' ||
            nm.find_first_of("=\r\n") != std::string::npos)
          nm = "h" + std::to_string(i);
        bool dup = false;
        for (const std::string& u : used) dup = dup || u == nm;
        if (dup) nm += std::to_string(i);
        used.push_back(nm);
        std::string v = value();
        if (v.size() > 16 || v.find_first_of("\r\n") != std::string::npos) v = "v";
        line = (below(4) == 0 ? "  " : "") + nm + "=" + v;
      }
      text += line;
      text += i + 1 == n ? kLastEnds[below(std::size(kLastEnds))] : kEnds[below(std::size(kEnds))];
    }
    return text;
  }

 private:
  std::string hostile(std::size_t length) {
    static const char kAlphabet[] = {'a',  'b',    '=',    ' ',    '\t',   '#', '\r',
                                     '\n', '\x01', '\x7f', '\x80', '\xff', 'Z', '='};
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += kAlphabet[below(sizeof kAlphabet)];
    return s;
  }

  std::mt19937_64 rng_;
};

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

class StoreModel : public IsolatedTest {};

TEST_F(StoreModel, EverySetLeavesTheFileTheModelSays) {
  const long steps = env_number("QOR_MODEL_STEPS", 600);
  const auto seed = static_cast<std::uint64_t>(
      env_number("QOR_MODEL_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  SCOPED_TRACE("QOR_MODEL_SEED=" + std::to_string(seed));
  Inputs in(seed);
  const std::string file = dir_ / "QOR.cfg";
  Model model("");
  write_file(file, "");
  long sets = 0, refused = 0, rewrites = 0, fast = 0, hand_made = 0, gets = 0;
  for (long step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (in.below(25) == 0) {
      model = Model(in.hand_made_file());
      write_file(file, model.text());
      ++hand_made;
    }
    if (in.below(5) == 0) {
      // A get reads what the model reads (trailing blanks removed).
      const auto table = model.entries();
      if (table && !table->empty()) {
        auto it = table->begin();
        std::advance(it, static_cast<long>(in.below(table->size())));
        std::string want = it->second;
        while (!want.empty() && (want.back() == ' ' || want.back() == '\t')) want.pop_back();
        char buf[1100];
        unsigned short len = sizeof buf;
        ASSERT_EQ(QOR_getCfgDataEx(file.c_str(), it->first.c_str(), buf, &len), 0)
            << ::testing::PrintToString(it->first);
        ASSERT_EQ(std::string(buf, len), want) << ::testing::PrintToString(it->first);
        ++gets;
      }
    }
    const std::string name = in.name();
    const std::string value = in.value();
    bool fast_path = false;
    const std::string before = model.text();
    const int want = model.set(name, value, fast_path);
    const int got = QOR_setCfgDataEx(file.c_str(), name.c_str(), value.c_str());
    ASSERT_EQ(got, want) << "set " << ::testing::PrintToString(name) << " = "
                         << ::testing::PrintToString(value) << " on "
                         << ::testing::PrintToString(before);
    ASSERT_EQ(read_file(file), model.text())
        << "set " << ::testing::PrintToString(name) << " = " << ::testing::PrintToString(value)
        << " on " << ::testing::PrintToString(before);
    ++sets;
    if (want != 0) ++refused;
    if (want == 0 && before != model.text() && before.size() != 0 &&
        model.text().compare(0, before.size(), before) != 0) {
      ++rewrites;
      if (fast_path) ++fast;
    }
  }
  std::printf(
      "[ figures  ] model: %ld steps, %ld sets (%ld refused), %ld rewrites (%ld of a "
      "file in written form), %ld gets, %ld hand-made files, seed %llu\n",
      steps, sets, refused, rewrites, fast, gets, hand_made, static_cast<unsigned long long>(seed));
  EXPECT_GT(fast, 0);
  EXPECT_GT(rewrites, fast);
}

}  // namespace
}  // namespace qor::test
