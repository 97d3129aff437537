// qorcfg commands over the store itself: get, set, unset, apply, list,
// check, edit, backup, restore, init and where. "-" stands for standard
// input or output where a command takes a file to read or write; a store
// given as --file - can be read (get, list, check) but not changed in place.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "cli/common.h"
#include "core/last_error.h"
#include "platform/console.h"
#include "platform/env.h"
#include "store/cache.h"
#include "store/cfgfile.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::cli {
namespace {

// The options of the commands below bind to these members by reference, and the callbacks read
// them once the command line is parsed. `target` is the FILE, TARGET, SOURCE or DIR of apply,
// backup, restore and init, `fallback` the VALUE of --default. An empty `file` means that no
// --file was given.
struct StoreArgs {
  std::string name, value, file, target, fallback;
  bool json = false;
  bool quiet = false;
};

// Shown in messages where a store's path would otherwise stand.
constexpr const char* kStdin = "standard input";

// Null stands for the plain store in the store calls that take a file. The pointer leads into
// `file`, so it holds only while that string lives unchanged.
const char* file_or_null(const std::string& file) { return file.empty() ? nullptr : file.c_str(); }

// The flag changes the help text and nothing else: a command that passes false must still call
// refuse_stdin_store in its callback.
void add_file_option(CLI::App* cmd, StoreArgs& a, bool readable_from_stdin) {
  cmd->add_option("--file", a.file,
                  readable_from_stdin
                      ? "Use this configuration file instead of the store (- for standard input)"
                      : "Use this configuration file instead of the store")
      ->type_name("PATH");
}

// A command that changes the store refuses "--file -": standard input cannot
// be changed in place. The exit code, or kOk.
int refuse_stdin_store(const StoreArgs& a, std::string_view command) {
  // Callers assign the result to ctx.exit_code, so a command that passes this test also starts
  // from kOk.
  if (a.file != "-") return kOk;
  return fail(kUsage, std::string(command) +
                          ": --file - : standard input can be read but not changed in place; "
                          "give the file's path");
}

// The store text read from standard input, loaded into `table`. kOk or the
// exit code after the failure is reported.
int load_stdin(std::string& text, store::Table& table, std::string_view command) {
  std::string why;
  // Input that cannot be read and input that is no store both end in kFile; the message tells them
  // apart.
  if (!read_input("-", text, why)) return fail(kFile, std::string(command) + ": " + why);
  if (const store::Load l = table.load(text); l != store::Load::ok)
    return fail(kFile, std::string(command) + ": standard input: not a store: " +
                           store::describe_load_failure(text, table, l));
  return kOk;
}

// Every entry of the store the command names (the plain store, --file PATH,
// or --file - for standard input), values as a get gives them.
Status entries_of(const std::string& file, std::vector<std::pair<std::string, std::string>>& out,
                  std::string_view command, int& exit) {
  // Failures leave here in two ways. A nonzero `exit` means the message is already printed and the
  // caller only passes the code on; a failed Status with `exit` still kOk has yet to be reported
  // by the caller. Mixing them up would print a failure twice or not at all.
  exit = kOk;
  if (file != "-") return store::list(file_or_null(file), out);
  std::string text;
  store::Table table;
  if ((exit = load_stdin(text, table, command)) != kOk) return Code::failed;
  out.clear();
  // Names and values are copied into strings of their own, because `text` and `table` end with
  // this function while `out` goes back to the caller.
  for (const store::Table::Entry e : table.entries())
    out.emplace_back(std::string(e.name), std::string(store::value_as_got(e.value)));
  return Code::ok;
}

// The path of the store file a command names (the plain store, or --file
// PATH); kOk or the exit code after the failure is reported.
int store_path(const std::string& file, std::string& path, std::string_view command) {
  // A path given by --file is taken as it stands, without a look at whether the file exists; the
  // caller learns that when it reads it.
  if (!file.empty()) {
    path = file;
    return kOk;
  }
  std::string dir;
  if (Status s = store::config_dir(dir); !s.is_ok()) return report(s, command);
  path = store::store_path_in(dir);
  return kOk;
}

// The name=value lines of an apply: blank lines and lines whose first
// character after leading spaces is "#" are skipped, as the store skips
// them. `lines` receives each entry's line number.
int parse_assignments(std::string_view text, std::vector<std::pair<std::string, std::string>>& out,
                      std::vector<std::size_t>& lines) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed the rest of the text is the last line and is used up whole, which ends
    // the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // One carriage return is dropped, so a file with CRLF line ends does not carry it into the
    // values.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For a line of spaces alone the search gives npos; the minimum turns that into the line's
    // size, so `rest` is empty instead of substr throwing.
    std::string_view rest = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (rest.empty() || rest.front() == '#') continue;
    // The first "=" divides the line, and later ones belong to the value: "  a=b=c" gives the name
    // "a" and the value "b=c". Blanks before the "=" stay in the name, so "a =1" names "a ".
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos)
      return fail(kUsage, "apply: line " + std::to_string(number) + ": no \"=\" in \"" +
                              std::string(rest.substr(0, 64)) + "\"");
    out.emplace_back(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)));
    // `lines` and `out` grow together: lines[i] is the line of out[i]. The apply command relies on
    // this to turn the index of a refused entry into a line number.
    lines.push_back(number);
  }
  return kOk;
}

// The store file, as backup copies it, written to standard output.
int backup_to_stdout() {
  std::string dir;
  if (Status s = store::config_dir(dir); !s.is_ok()) return report(s, "backup");
  const std::string file = store::store_path_in(dir);
  std::string text;
  // Tested before the read, so that a directory or other non-regular file at this path is reported
  // in the same way as an absent one.
  if (env::kind_of(file) != env::Kind::regular) {
    // The detail is recorded first, since report is handed only the status and the command's name.
    last_error::set(file + ": no such file");
    return report(Code::cfg_file, "backup");
  }
  if (env::read_file(file, text) != env::Err::ok) {
    last_error::set(file + ": cannot read the file: " + env::last_error_text());
    return report(Code::cfg_file, "backup");
  }
  // Written by length, not as a C string, so a zero byte in the file does not cut the copy short.
  // No line end is added either.
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  return kOk;
}

// The directory of the settings hive's file, created when it is missing.
int ensure_hive_directory() {
  const std::string hive = env::hive::path();
  const std::size_t slash = hive.rfind('/');
  // There is nothing to create when the path has no directory part or lies directly under the
  // root. "/a/b/c" gives the directory "/a/b", while "/c" has its slash at 0 and returns here.
  if (slash == std::string::npos || slash == 0) return kOk;
  const std::string dir = hive.substr(0, slash);
  if (env::kind_of(dir) == env::Kind::directory) return kOk;
  if (!store::make_dir(dir).is_ok())
    return fail(kFile, "init: the directory " + dir + " of the settings hive is missing and " +
                           "cannot be created: " + last_error::detail());
  // Goes to standard error, because the standard output of init carries just the path of the store
  // file.
  std::cerr << "qorcfg: init: created " << dir << " for the settings hive\n";
  return kOk;
}

// A name without the blanks at its ends, in lower case: names that differ
// only by blanks or case fold alike.
std::string folded(std::string_view name) {
  // A name of blanks alone gives b = size and e = npos, hence a length of 0 and an empty result.
  // For " Foo" followed by a tab, b is 1 and e is 3, so three characters are taken and "foo" comes
  // out. Blanks inside the name stay.
  const std::size_t b = std::min(name.find_first_not_of(" \t"), name.size());
  const std::size_t e = name.find_last_not_of(" \t");
  std::string out(name.substr(b, e == std::string_view::npos ? 0 : e + 1 - b));
  // Only the ASCII letters A to Z are changed, so the result does not depend on the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One problem of a store's text, on its line.
struct Problem {
  std::size_t line;
  std::string what;
};

// Every problem of `text` as a store, in line order: what makes it fail to
// load (a name or value longer than 1024 characters, a name that occurs
// twice) and what makes a get miss (names that differ only by blanks or
// case, an empty name, a line without "=", which is no entry at all).
std::vector<Problem> problems_of(std::string_view text) {
  // One line can add several problems, for example a name and a value that are both too long. The
  // text is read line by line and not loaded as a table, because a load that fails would stop the
  // search at stores this function has to describe.
  std::vector<Problem> out;
  struct Seen {
    std::string name;
    std::size_t line;
  };
  // Keyed by the whole name, not the shortened one used in messages, so long names with the same
  // first 64 characters are not taken for duplicates.
  std::unordered_map<std::string, std::size_t> lines_of;  // each name's first line
  // Holds the first spelling met for each folded name, together with its line.
  std::unordered_map<std::string, Seen> first_alike;      // by folded name
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const store::Line line = store::read_line(text, pos);
    // `pos` moves on before any `continue` below; otherwise a skipped line would be read again
    // without end.
    pos = line.next;
    ++number;
    if (line.kind == store::LineKind::other) {
      out.push_back({number, "no \"=\": the line is no entry, and a get finds nothing in it"});
      continue;
    }
    // What is left here is neither an entry nor a faulty line, so it counts towards the line
    // number and is passed over.
    if (line.kind != store::LineKind::entry) continue;
    // Cut to 64 characters for the messages alone; the comparisons below use `exact`.
    const std::string name(line.name.substr(0, 64));
    if (line.name.size() > store::kMaxField)
      out.push_back({number, "a name of " + std::to_string(line.name.size()) +
                                 " characters (at most 1024): the store does not load"});
    if (line.value.size() > store::kMaxField)
      out.push_back({number, "the value of \"" + name + "\" holds " +
                                 std::to_string(line.value.size()) +
                                 " characters (at most 1024): the store does not load"});
    if (line.name.empty()) out.push_back({number, "an empty name: no get can ask for it"});
    // A name seen before is reported as such; else the first earlier name
    // it differs from only by blanks or case.
    const std::string exact(line.name);
    if (const auto twice = lines_of.find(exact); twice != lines_of.end()) {
      out.push_back({number, "the name \"" + name + "\" occurs a second time (first on line " +
                                 std::to_string(twice->second) + "): the store does not load"});
      // The repeated name is not stored again, so a third occurrence also refers to the first
      // line, and the look-alike test is not run for a name that already had it.
      continue;
    }
    lines_of.emplace(exact, number);
    // emplace leaves an existing entry alone, so `first` is the earliest spelling whether or not
    // this one was added.
    const auto [first, inserted] = first_alike.emplace(folded(line.name), Seen{exact, number});
    if (!inserted) {
      // look_alikes takes a list of entries, so the current name goes in as a list of one with an
      // empty value.
      const std::vector<std::pair<std::string, std::string>> one = {{exact, {}}};
      out.push_back({number, "the name " + look_alikes(one, first->second.name) +
                                 " differs from \"" + first->second.name.substr(0, 64) +
                                 "\" (line " + std::to_string(first->second.line) +
                                 ") only by blanks or case: a get of one never finds the other"});
    }
  }
  return out;
}

// The problems go to standard output as path:line: text, and the closing count to standard error
// through fail, so the list can be piped on by itself.
void add_check(CLI::App& app, Context& ctx, const std::shared_ptr<StoreArgs>& a) {
  auto* check = app.add_subcommand(
      "check",
      "Report every problem of the store, each with its line: names that occur twice or differ "
      "only by blanks or case, names and values that are too long, lines without \"=\" (exit 0 "
      "when there is none, 8 when there is one)");
  add_file_option(check, *a, true);
  check->callback([a, &ctx] {
    std::string text, shown = kStdin, why;
    if (a->file == "-") {
      if (!read_input("-", text, why)) {
        ctx.exit_code = fail(kFile, "check: " + why);
        return;
      }
    } else {
      // store_path replaces the text in `shown` with the path, which then serves both to open the
      // file and to label each problem.
      if ((ctx.exit_code = store_path(a->file, shown, "check")) != kOk) return;
      const env::Err e = env::read_file(shown, text);
      if (e != env::Err::ok) {
        // kNoStore is kept for the plain store being absent. A file named by --file that does not
        // exist is a file error, kFile.
        const bool missing = e == env::Err::not_found && a->file.empty();
        ctx.exit_code = fail(
            missing ? kNoStore : kFile,
            "check: " + shown + ": " +
                (e == env::Err::not_found ? std::string("no such file") : env::last_error_text()));
        return;
      }
    }
    // Reached for any text that could be read, whether or not it would load as a store.
    const std::vector<Problem> problems = problems_of(text);
    for (const Problem& p : problems) std::cout << shown << ":" << p.line << ": " << p.what << "\n";
    if (!problems.empty())
      ctx.exit_code =
          fail(kNo, "check: " + std::to_string(problems.size()) +
                        (problems.size() == 1 ? " problem in " : " problems in ") + shown);
  });
}

// A word as the system's command interpreter takes it literally.
std::string shell_quoted(const std::string& s) {
#ifdef _WIN32
  return "\"" + s + "\"";
#else
  std::string out = "'";
  // Within single quotes the POSIX shell gives no character a special meaning except the quote
  // itself. Each quote therefore closes the string, adds an escaped quote and opens it again: a'b
  // becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

void add_edit(CLI::App& app, Context& ctx, const std::shared_ptr<StoreArgs>& a) {
  auto* edit = app.add_subcommand(
      "edit",
      "Edit the store with $VISUAL or $EDITOR: a copy is edited, checked to load, and put in "
      "place under the lock only if nobody changed the store meanwhile");
  add_file_option(edit, *a, false);
  edit->callback([a, &ctx] {
    if ((ctx.exit_code = refuse_stdin_store(*a, "edit")) != kOk) return;
    std::string path, original;
    if ((ctx.exit_code = store_path(a->file, path, "edit")) != kOk) return;
    // `original` serves twice: to see whether the user changed anything, and as the text the store
    // must still hold when the edited one is put in place.
    if (const env::Err e = env::read_file(path, original); e != env::Err::ok) {
      const bool missing = e == env::Err::not_found;
      ctx.exit_code = fail(missing && a->file.empty() ? kNoStore : kFile,
                           "edit: " + path + ": " +
                               (missing ? std::string("no such file") : env::last_error_text()));
      return;
    }
    const std::string copy = private_copy(original);
    if (copy.empty()) {
      ctx.exit_code = fail(kFile, "edit: cannot make a private copy in the temporary directory: " +
                                      env::last_error_text());
      return;
    }
    // Reports a failure after the copy was made and leaves the copy on disk, so the user's edits
    // are not lost. Paths that go through here must not remove the copy; the two that end well
    // remove it themselves.
    const auto kept = [&](int exit, const std::string& why) {
      return fail(exit, "edit: " + why + "; the store is left as it was, and the edited copy is " +
                            "kept at " + copy);
    };
    const char* visual = std::getenv("VISUAL");
    const char* editor = std::getenv("EDITOR");
#ifdef _WIN32
    std::string command = "notepad";
#else
    std::string command = "vi";
#endif
    // VISUAL comes before EDITOR, and a variable that is set but empty counts as not set, since an
    // empty command would make the shell run the file itself.
    if (visual != nullptr && *visual != '\0')
      command = visual;
    else if (editor != nullptr && *editor != '\0')
      command = editor;
    // Output still held in the buffer would otherwise appear after whatever the editor prints.
    std::cout.flush();
    // The path of the copy is quoted but the command is not, so that a setting with options, such
    // as "vi -R", is split into words by the shell. The call waits until the command returns.
    const int ran = std::system((command + " " + shell_quoted(copy)).c_str());
    std::string edited;
    // Covers an editor that could not be started as well as one that ended with an error; either
    // way the copy's text is not used.
    if (ran != 0) {
      ctx.exit_code = kept(kFailed, "the editor (" + command + ") failed");
      return;
    }
    if (env::read_file(copy, edited) != env::Err::ok) {
      ctx.exit_code = kept(kFile, "cannot read the edited copy: " + env::last_error_text());
      return;
    }
    // An exact comparison of the bytes. When nothing changed the store is not written at all.
    if (edited == original) {
      (void)env::remove_file(copy);
      std::cerr << "qorcfg: edit: no change\n";
      return;
    }
    bool changed_meanwhile = false;
    const Status rc =
        store::replace_if_unchanged(file_or_null(a->file), original, edited, changed_meanwhile);
    // ctx.exit_code is still the kOk that store_path gave above, so success needs no assignment
    // here or in the unchanged case.
    if (rc.is_ok()) {
      (void)env::remove_file(copy);
      return;
    }
    // `changed_meanwhile` is tested before the status, because this conflict has its own message
    // and exit code. After it, a cfg_file status while the store is still a regular file becomes
    // kFile, and other statuses take the exit code of failure_of.
    if (changed_meanwhile)
      ctx.exit_code = kept(kStore, path + " was changed by someone else while it was edited");
    else if (rc == Code::cfg_file && env::kind_of(path) == env::Kind::regular)
      ctx.exit_code = kept(kFile, last_error::detail());
    else
      ctx.exit_code = kept(failure_of(rc, "").exit, last_error::detail());
  });
}

void add_init(CLI::App& app, Context& ctx, const std::shared_ptr<StoreArgs>& a) {
  auto* init = app.add_subcommand(
      "init",
      "Make DIR the configuration directory: write \"ConfigDir\", create DIR and an empty store");
  init->add_option("DIR", a->target, "Configuration directory (a relative one is made absolute)")
      ->required();
  init->callback([a, &ctx] {
    if (a->target == "-") {
      ctx.exit_code = fail(kUsage, "init: DIR names a directory; - is not taken for it");
      return;
    }
    // Made absolute before it is stored, as a relative path would mean another directory to a
    // program started elsewhere.
    const std::string dir = env::console::absolute_path(a->target);
    const std::string file = store::store_path_in(dir);
    // An empty result of store_path_in is treated here as a directory whose store path does not
    // fit the buffer, which is why the message speaks of length.
    if (!env::is_absolute_path(dir) || file.empty()) {
      ctx.exit_code = fail(kUsage, "init: the directory must be a path of at most " +
                                       std::to_string(store::kPathBuffer - 1 - 8) + " characters");
      return;
    }
    // The steps run in this order: the hive's directory, "ConfigDir", DIR, the store file. The
    // first failure ends the chain with its own message; steps done before it stay done.
    if (int rc = ensure_hive_directory(); rc != kOk) {
      ctx.exit_code = rc;
    } else if (!env::hive::write_string(env::hive::kProductKey, "ConfigDir", dir)) {
      int exit = kStore;
      // Called in a statement of its own because it fills `exit`. Inside the argument list of fail
      // the old value could be read first, as C++ does not fix the order in which arguments are
      // evaluated.
      const std::string why = hive_write_failure(exit);
      ctx.exit_code = fail(exit, "init: cannot set \"ConfigDir\": " + why);
    } else if (!store::make_dir(dir).is_ok()) {
      ctx.exit_code = fail(kFile, "init: cannot create " + dir + ": " + last_error::detail());
    } else if (env::create_if_missing(file, env::Perm::standard) != env::Err::ok) {
      ctx.exit_code = fail(kFile, "init: cannot create " + file + ": " + env::last_error_text());
    } else {
      std::cout << file << "\n";
    }
  });
}

}  // namespace

// Adds just the commands that ctx.wants asks for. Parsing happens after this function has
// returned, so each callback that needs the arguments holds a shared pointer to them, while `ctx`
// is held by reference and must outlive the parse.
void add_store_commands(CLI::App& app, Context& ctx) {
  auto a = std::make_shared<StoreArgs>();

  if (ctx.wants("get")) {
    auto* get = app.add_subcommand("get", "Print the value of NAME (exit 1 when there is none)");
    get->add_option("NAME", a->name, "Entry name")->required();
    add_file_option(get, *a, true);
    auto* fallback =
        get->add_option("--default", a->fallback,
                        "Print VALUE when there is no entry NAME: exit 0, and nothing is logged")
            ->type_name("VALUE");
    get->add_flag("-q,--quiet", a->quiet,
                  "Say nothing when there is no entry NAME (exit 1 all the same)");
    get->callback([a, &ctx, fallback] {
      // Counts the option instead of testing its text, so that --default "" is a default too and
      // prints an empty line.
      const bool has_default = fallback->count() != 0;
      // A plain get goes through the library's call. With --default, --quiet or standard input the
      // entries are listed and searched below.
      if (!has_default && !a->quiet && a->file != "-") {
        qor::store::cache::keep_nothing();  // one call: nothing is asked again
        // Room for a value of 1024 characters, the longest a store accepts, and the closing zero.
        // `len` tells the call the size of the buffer.
        char buf[1025] = {};
        unsigned short len = sizeof buf;
        int rc = a->file.empty() ? QOR_getCfgData(a->name.c_str(), buf, &len)
                                 : QOR_getCfgDataEx(a->file.c_str(), a->name.c_str(), buf, &len);
        if (rc == 0) std::cout << buf << "\n";
        // The hint is added to the recorded detail before report is called, and only for an absent
        // entry; other failures keep their detail as it is.
        if (rc == QOR_ERR_NO_ENTRY)
          if (std::string hint = near_name_hint(file_or_null(a->file), a->name); !hint.empty())
            last_error::set(last_error::detail() + "; " + hint);
        ctx.exit_code = report(rc, a->name);
        return;
      }
      // Looked up in the whole list, so that an absent name is no failure
      // of the library's (which would log one).
      std::vector<std::pair<std::string, std::string>> entries;
      int exit = kOk;
      const Status rc = entries_of(a->file, entries, "get", exit);
      // A default or --quiet covers an absent entry alone: when the entries cannot be listed, the
      // get still fails with a message.
      if (exit != kOk || !rc.is_ok()) {
        ctx.exit_code = exit != kOk ? exit : report(rc, a->name);
        return;
      }
      for (const auto& [n, v] : entries) {
        if (n != a->name) continue;
        std::cout << v << "\n";
        return;
      }
      // --default wins when --quiet is given too. The last branch is left for --file - without
      // either option, which is why its message names standard input.
      if (has_default) {
        std::cout << a->fallback << "\n";
      } else if (a->quiet) {
        ctx.exit_code = kAbsent;
      } else {
        const std::string hint = near_name_hint(entries, a->name);
        ctx.exit_code = fail(kAbsent, a->name + ": there is no entry \"" + a->name + "\" in " +
                                          kStdin + (hint.empty() ? "" : "; " + hint));
      }
    });
  }

  if (ctx.wants("set")) {
    auto* set = app.add_subcommand("set", "Set NAME to VALUE (adding the entry when missing)");
    set->add_option("NAME", a->name, "Entry name")->required();
    set->add_option("VALUE", a->value, "New value (may be empty)")->required();
    add_file_option(set, *a, false);
    set->callback([a, &ctx] {
      if ((ctx.exit_code = refuse_stdin_store(*a, "set")) != kOk) return;
      // A new name that looks like one the store holds is most likely a
      // mistake of blanks or case: the set is made, and the look-alike named.
      std::vector<std::pair<std::string, std::string>> before;
      std::string hint;
      // Read before the set, while the name can still be told to be new. A list that fails leaves
      // the hint empty and does not stop the set, which then reports its own result.
      if (store::list(file_or_null(a->file), before).is_ok()) {
        bool present = false;
        for (const auto& e : before) present = present || e.first == a->name;
        if (!present) hint = look_alikes(before, a->name);
      }
      int rc = a->file.empty()
                   ? QOR_setCfgData(a->name.c_str(), a->value.c_str())
                   : QOR_setCfgDataEx(a->file.c_str(), a->name.c_str(), a->value.c_str());
      // A warning only: the exit code stays that of the set. With "Port" in the store, setting
      // "port" adds a second entry and prints this.
      if (rc == 0 && !hint.empty())
        std::cerr << "qorcfg: set: added a new entry \"" << a->name
                  << "\", but the store also holds " << hint << ", which a get of \"" << a->name
                  << "\" does not find\n";
      ctx.exit_code = report(rc, a->name);
    });
  }

  if (ctx.wants("unset")) {
    auto* unset = app.add_subcommand(
        "unset", "Remove the entry NAME, keeping every other line (exit 1 when there is none)");
    unset->add_option("NAME", a->name, "Entry name")->required();
    add_file_option(unset, *a, false);
    unset->callback([a, &ctx] {
      if ((ctx.exit_code = refuse_stdin_store(*a, "unset")) != kOk) return;
      const Status rc = store::remove(file_or_null(a->file), a->name.c_str());
      if (rc == Code::no_entry)
        if (std::string hint = near_name_hint(file_or_null(a->file), a->name); !hint.empty())
          last_error::set(last_error::detail() + "; " + hint);
      ctx.exit_code = report(rc, a->name);
    });
  }

  if (ctx.wants("apply")) {
    auto* apply = app.add_subcommand(
        "apply",
        "Set every NAME=VALUE line of FILE (- for standard input) in one change: all or nothing");
    apply->add_option("FILE", a->target, "File of NAME=VALUE lines, or -")->required();
    add_file_option(apply, *a, false);
    apply->callback([a, &ctx] {
      if ((ctx.exit_code = refuse_stdin_store(*a, "apply")) != kOk) return;
      std::string text, why;
      // Here "-" as FILE is the source of the assignments and is allowed; the call above refused
      // "-" as the store to change.
      if (!read_input(a->target, text, why)) {
        ctx.exit_code = fail(kFile, "apply: " + why);
        return;
      }
      std::vector<std::pair<std::string, std::string>> entries;
      std::vector<std::size_t> lines;
      if (int rc = parse_assignments(text, entries, lines); rc != kOk) {
        ctx.exit_code = rc;
        return;
      }
      std::size_t refused = 0;
      const Status rc = store::set_many(file_or_null(a->file), entries, &refused);
      // `refused` is an index into `entries`, translated by `lines` to a line of the input. The
      // bound matters when the input holds no entries: `refused` is then 0 and `lines` is empty.
      if (rc == Code::illegal_parameters && refused < lines.size()) {
        ctx.exit_code = fail(kUsage, "apply: line " + std::to_string(lines[refused]) + ": " +
                                         last_error::detail() + "; nothing was changed");
        return;
      }
      ctx.exit_code = report(rc, "apply");
    });
  }

  if (ctx.wants("list")) {
    auto* list = app.add_subcommand("list", "Print every entry in file order");
    add_file_option(list, *a, true);
    list->add_flag("--json", a->json, "Print a JSON array of {\"name\", \"value\"} objects");
    list->callback([a, &ctx] {
      std::vector<std::pair<std::string, std::string>> entries;
      int exit = kOk;
      const Status rc = entries_of(a->file, entries, "list", exit);
      if (exit != kOk) {
        ctx.exit_code = exit;
        return;
      }
      if (rc.is_ok() && a->json) {
        std::string out = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
          // The separator goes before each object, so no comma follows the last one. No entries
          // give "[]"; with entries each object stands on a line of its own and the bracket closes
          // on the next.
          out += i ? ",\n " : "\n ";
          out += "{\"name\": " + json(entries[i].first) +
                 ", \"value\": " + json(entries[i].second) + "}";
        }
        out += entries.empty() ? "]\n" : "\n]\n";
        std::cout << out;
      } else if (rc.is_ok()) {
        for (const auto& [n, v] : entries) std::cout << n << "=" << v << "\n";
      }
      // report prints nothing for an ok status and gives kOk, so this line serves success and
      // failure alike.
      ctx.exit_code = report(rc, "list");
    });
  }

  if (ctx.wants("backup")) {
    auto* backup =
        app.add_subcommand("backup", "Copy the store file to TARGET (- for standard output)");
    backup->add_option("TARGET", a->target, "File to write, or -")->required();
    backup->callback([a, &ctx] {
      ctx.exit_code = a->target == "-" ? backup_to_stdout()
                                       : report(QOR_backupCfgStorage(a->target.c_str()), "backup");
    });
  }

  if (ctx.wants("restore")) {
    auto* restore = app.add_subcommand(
        "restore",
        "Replace the store file with SOURCE (- for standard input); a source that does not load "
        "as a store is refused");
    restore->add_option("SOURCE", a->target, "File to copy from, or -")->required();
    restore->callback([a, &ctx] {
      // A named file is left to the library call. Standard input has no path to hand over, so its
      // text is read here and given to restore_text with a label for messages.
      if (a->target != "-") {
        ctx.exit_code = report(QOR_restoreCfgStorage(a->target.c_str()), "restore");
        return;
      }
      std::string text, why;
      if (!read_input("-", text, why)) {
        ctx.exit_code = fail(kFile, "restore: " + why);
        return;
      }
      ctx.exit_code = report(store::restore_text(text, "standard input"), "restore");
    });
  }

  if (ctx.wants("check")) add_check(app, ctx, a);
  if (ctx.wants("edit")) add_edit(app, ctx, a);
  if (ctx.wants("init")) add_init(app, ctx, a);

  if (ctx.wants("where")) {
    auto* where =
        app.add_subcommand("where", "Show the settings hive, the directory and the store path");
    where->callback([&ctx] {
      // Printed before the directory is looked up, so the hive's path is shown even when no
      // directory is configured.
      std::cout << "hive:      " << env::hive::path() << "\n";
      std::string dir;
      const Status rc = store::config_dir(dir);
      if (!rc.is_ok()) {
        std::cout << "directory: (not configured)\n";
        ctx.exit_code = report(rc, "where");
        return;
      }
      std::string file = store::store_path_in(dir);
      std::cout << "directory: " << dir << "\n";
      // A missing store file is noted in the output and does not change the exit code.
      std::cout << "store:     " << file
                << (env::kind_of(file) == env::Kind::regular ? "" : " (missing)") << "\n";
    });
  }
}

}  // namespace qor::cli
