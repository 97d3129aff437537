// The configuration file's text: one parser over the bytes of QOR.cfg that
// serves both loading (the entry table) and rewriting (the new text of a set).
// Everything here is pure: functions over string_view, no I/O.
//
// Every line is read by the scanner and the classification of cfgline.h,
// whose opening gives the grammar of a line. A whole file loads when, beyond
// that, no name and no value is longer than 1024 characters and no two
// entries have the same name (compared exactly); otherwise the whole file
// fails to load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/cfgline.h"

namespace qor::store {

inline constexpr std::size_t kMaxField = 1024;  // characters in a name or a value

// An allocator whose vectors leave the elements they grow by uninitialized
// (for trivial types written before they are read): the loader opens its
// vectors to their capacity and writes them through a pointer, with no
// zero-filling first and no check of the capacity kept in memory per line.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One physical line of the file.
struct Line {
  std::size_t begin = 0;  // offset of the line's first byte
  std::size_t next = 0;   // offset just past its LF (or the end of the text)
  std::string_view body;  // the line without its end (LF and up to two CRs before it)
  LineKind kind = LineKind::comment;
  std::string_view name;   // entries only
  std::string_view value;  // entries only, as written (trailing blanks kept)
};

// Reads the line that starts at `pos` (pos < text.size()).
[[nodiscard]] Line read_line(std::string_view text, std::size_t pos) noexcept;

// `value` without its trailing tabs and spaces.
[[nodiscard]] std::string_view trim_trailing_blanks(std::string_view value) noexcept;

// The value as a get gives it: the string up to its first NUL byte (where a
// caller's C string ends), then trailing tabs and spaces removed.
[[nodiscard]] std::string_view value_as_got(std::string_view value) noexcept;

enum class Load { ok, too_long, duplicate };

// How a load reads the lines: with the widest compares the processor has
// (AVX2 where it has it, the names then hashed with CRC32C), or with the
// baseline's (SSE2, or bytes one at a time where there is none). Both give
// the same entries, bit for bit, and the same outcome.
enum class Scanner { widest, baseline };

// The entry table of one loaded file: entries in file order with an index by
// name. It keeps offsets into the text given to load(), 8 bytes an entry
// and 8 more for the index, and hands out views into that text, which
// must outlive the table's use (or be given again with rebind(), for a copy
// of the same bytes). A table can be reloaded; its memory is reused. A text
// of 4 GiB or more does not load (too_long).
class Table {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;  // as written, trailing blanks kept
    std::size_t line_begin;  // offset of the entry's line
    std::size_t line_next;   // offset just past its line end
  };

  // The entries in file order, as a range of values.
  class Entries {
   public:
    class iterator {
     public:
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      iterator(const Table* t, std::size_t i) noexcept : t_(t), i_(i) {}
      Entry operator*() const noexcept { return t_->entry(i_); }
      iterator& operator++() noexcept {
        ++i_;
        return *this;
      }
      friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.i_ == b.i_; }

     private:
      const Table* t_;
      std::size_t i_;
    };
    explicit Entries(const Table* t) noexcept : t_(t) {}
    [[nodiscard]] std::size_t size() const noexcept { return t_->recs_.size(); }
    [[nodiscard]] bool empty() const noexcept { return t_->recs_.empty(); }
    [[nodiscard]] Entry operator[](std::size_t i) const noexcept { return t_->entry(i); }
    [[nodiscard]] Entry back() const noexcept { return t_->entry(size() - 1); }
    [[nodiscard]] iterator begin() const noexcept { return {t_, 0}; }
    [[nodiscard]] iterator end() const noexcept { return {t_, size()}; }

   private:
    const Table* t_;
  };

  [[nodiscard]] Load load(std::string_view text, Scanner how = Scanner::widest);
  // The same load of a text that arrives in pieces, each read into the
  // memory right after the one before: load_begin() with where the text
  // starts and how long it is planned to be, load_more() after each piece
  // with the bytes there so far (it reads the lines that end among them,
  // while they are still in the processor's nearest caches), load_end()
  // with the text as it came to be. The outcome is that of load() of the
  // same bytes, however they were cut.
  void load_begin(const char* data, std::size_t planned, Scanner how = Scanner::widest);
  void load_more(std::size_t avail);
  [[nodiscard]] Load load_end(std::size_t size);
  // Loads `next`, the text replace_into() made of the text `from` was loaded
  // from by giving its entry `name` a value of `value_size` characters, with
  // `from` in written form: the entries and the index of `from`, the
  // offsets past that entry moved by the change of its line's length, no
  // line read. False (nothing loaded) when `from` is not in written form,
  // has no entry `name` or does not fit `next`.
  [[nodiscard]] bool load_replaced(const Table& from, std::string_view name, std::size_t value_size,
                                   std::string_view next);
  // After a failed load (which leaves the table empty): where the line that
  // stopped it begins and, for a duplicate name, where the name's first
  // line begins.
  [[nodiscard]] std::size_t failed_at() const noexcept { return failed_at_; }
  [[nodiscard]] std::size_t first_at() const noexcept { return first_at_; }
  [[nodiscard]] std::optional<Entry> find(std::string_view name) const noexcept;
  // The value of the entry `name` as written (trailing blanks kept), what a
  // get needs of it (find() also works out where its line begins and ends).
  [[nodiscard]] std::optional<std::string_view> value_of(std::string_view name) const noexcept;
  [[nodiscard]] Entries entries() const noexcept { return Entries(this); }
  // Whether every line of the loaded text already ends in CR LF, the form a
  // rewrite gives every line (true for an empty text).
  [[nodiscard]] bool in_written_form() const noexcept { return written_form_; }
  // Empties the table and gives its memory back.
  void release() noexcept {
    recs_ = {};
    slots_ = {};
    text_ = {};
  }
  // Points the table at another copy of the very bytes it was loaded from.
  void rebind(std::string_view same_text) noexcept { text_ = same_text; }
  // Bytes of memory the table holds (its text not counted).
  [[nodiscard]] std::size_t memory() const noexcept {
    return recs_.capacity() * sizeof(Rec) + slots_.capacity() * sizeof(std::uint32_t);
  }

 private:
  // One entry: where its name starts, the lengths of name and value (the
  // value follows the name's "=").
  struct Rec {
    std::uint32_t name_at;
    std::uint16_t name_len;
    std::uint16_t value_len;
  };
  [[nodiscard]] Entry entry(std::size_t i) const noexcept;
  // Reads the lines that begin from scanned_ on within the first `avail`
  // bytes of the text (`whole`: the text ends there).
  void scan(std::size_t avail, bool whole);
  // Room for `room` entries (at least), and an empty index sized to it.
  void size_index(std::size_t room);
  struct ScanState;
  template <bool Wide>
  void scan_lines(std::size_t avail, bool whole, ScanState& st);
  void scan_wide(std::size_t avail, bool whole, ScanState& st);
  // The room and the index grown past `count` entries, all of them in the
  // index, with the lines read up to `at`.
  template <bool Wide>
  [[gnu::noinline]] void grow_index(std::size_t count, std::size_t at);
  // Puts the slot word `word` of an entry into the index, from slot `s` on.
  // False when its name is there already (the failing line then in st).
  [[gnu::noinline]] bool insert(std::size_t s, std::uint32_t word, ScanState& st) noexcept;
  // The number of the entry `name`, or npos.
  [[nodiscard]] std::size_t position(std::string_view name) const noexcept;

  std::string_view text_;
  std::vector<Rec, UninitAllocator<Rec>> recs_;
  // Open addressing: entry index + 1 below tag_mask_, bits of the name's
  // hash in tag_mask_; 0 = empty.
  std::vector<std::uint32_t> slots_;
  std::uint32_t tag_mask_ = 0;
  unsigned tag_shift_ = 0;
  std::size_t scanned_ = 0;  // during a load: where the next line to read begins
  std::size_t planned_ = 0;  // during a load: how long the text is planned to be
  std::size_t room_ = 0;     // during a load: the entries the index is sized for
  bool stopped_ = false;     // during a load: a line too long stopped it (at failed_at_)
  bool duplicate_ = false;   // during a load: a repeated name stopped it (at failed_at_)
  bool written_form_ = true;
  bool wide_ = false;  // during a load: the lines are read with AVX2
  bool crc_ = false;   // the names are hashed with CRC32C (the load read with AVX2)
  std::size_t failed_at_ = 0;
  std::size_t first_at_ = 0;
};

// Why `text` failed to load into `table` with `why`, in words that name the
// line: "line 7: the name \"Port\" occurs a second time (first on line 2)".
[[nodiscard]] std::string describe_load_failure(std::string_view text, const Table& table,
                                                Load why);

// The file's new text after adding `name=value`: the old bytes unchanged, then
// CR LF, the entry and CR LF (the leading line end guards against a last line
// without one; after a last line ending in a bare CR it is the LF alone).
[[nodiscard]] std::string with_appended(std::string_view text, std::string_view name,
                                        std::string_view value);

// The file's new text after changing the entry `e` to `value`: every line
// written back as read with CR LF, the entry's line as name=value CR LF
// (leading blanks dropped). Bytes already in that form are copied as they are.
[[nodiscard]] std::string with_replaced(std::string_view text, const Table::Entry& e,
                                        std::string_view value);

// The file's new text after removing the entry `e`: its line goes, every
// other byte stays. An entry that ends in CR LF and stands right after a
// blank CR LF line, with nothing or another blank line after it, is what an
// append leaves: that blank line goes with it, so that adding a new name
// and removing it again gives back the very bytes. Other blank lines stay.
[[nodiscard]] std::string with_removed(std::string_view text, const Table::Entry& e);

// The same text built into `out`, whose memory is reused. With
// `in_written_form` (Table::in_written_form() of the table `e` belongs to),
// the bytes before and after the entry's line are copied whole, unscanned.
void replace_into(std::string& out, std::string_view text, const Table::Entry& e,
                  std::string_view value, bool in_written_form);

}  // namespace qor::store
