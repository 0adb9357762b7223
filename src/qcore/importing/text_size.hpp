// What reading a CSV or JSON file into a table will cost, from one pass over
// its text before any reader touches it. The reader builds a frame of rows
// times columns and keeps a Python object per cell (and a column object per
// column, the costly part of a wide file): a few megabytes of commas become
// hundreds of thousands of columns. The pass counts the frame the reader will
// build, as an upper bound:
// - CSV (comma, double quotes doubled inside quoted cells, records ending at
//   LF, CR or CR LF, empty lines skipped): the records and the widest record,
//   and where a quoted cell is left open or a stray quote shows;
// - JSON: a top-level array is a list of records (its elements the rows, the
//   distinct keys of the element objects or the longest element array the
//   columns), a top-level object a set of columns (its keys the columns, the
//   distinct keys of its value objects or the longest value array the rows).
// A NUL character anywhere is no text table (UTF-16 without its byte-order
// mark read as UTF-8 has one in every other byte).
#pragma once
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qcore::importing {

enum class TextKind { Csv, Json };
enum class TextUnits { Utf8, Utf16Le, Utf16Be };

struct TextSize {
  long long rows = 0, cols = 0;  // of the frame, upper bounds (so far, when over)
  bool nul = false;               // a NUL character was met
  bool over = false;              // cols or rows * cols passed the caps
  // CSV: where the quoted cell that is still open at the end of the text
  // begins (its opening quote), in units (bytes of UTF-8, 16-bit units of
  // UTF-16) from the start of the text; -1 when every quoted cell closes.
  long long open_quote_at = -1;
  // CSV: the first quoted cell that runs over a line end and goes on after
  // its closing quote (the mark of a stray quote, which makes the reader take
  // every line up to the next quote into one cell): where it begins and where
  // the text after its closing quote stands, in units; -1 when none does.
  long long stray_quote_at = -1, stray_quote_end = -1;
};

class TextSizer {
 public:
  TextSizer(TextKind kind, TextUnits units, long long max_cols, long long max_cells)
      : kind_(kind), units_(units), max_cols_(max_cols), max_cells_(max_cells) {}

  // The next bytes of the text (any split; a UTF-16 unit may straddle two
  // calls). Does nothing once stopped().
  void feed(std::string_view bytes);
  // The end of the text.
  TextSize finish();
  // A NUL was met or the caps were passed: reading on changes nothing.
  bool stopped() const { return size_.nul || size_.over; }

 private:
  void unit(std::uint32_t c);
  void feed_csv_utf8(const unsigned char* p, const unsigned char* end);
  void csv(std::uint32_t c);
  void csv_next_field();
  void csv_end_record();
  void json(std::uint32_t c);
  void json_value_start();
  void json_key_done();
  void judge();

  TextKind kind_;
  TextUnits units_;
  long long max_cols_, max_cells_;
  TextSize size_;
  int pending_byte_ = -1;  // the first byte of a UTF-16 unit split between calls
  long long consumed_ = 0;  // units of the text before the one being read
  long long quote_at_ = -1; // where the quoted cell being read began
  bool quote_lines_ = false; // ... and whether it holds a line end

  // CSV
  enum class Csv { StartRecord, StartField, InField, InQuoted, QuoteInQuoted } csv_ = Csv::StartRecord;
  long long fields_ = 0;

  // JSON: the open containers (true: an object), whether the next string of
  // the innermost object is a key, the string or scalar being read.
  std::vector<bool> stack_;
  std::vector<bool> expect_key_;
  bool in_string_ = false, escaped_ = false, in_scalar_ = false, string_is_key_ = false;
  bool root_object_ = false;
  long long top_items_ = 0;     // elements (or keys) of the top-level container
  long long longest_inner_ = 0; // the longest array among its elements
  long long inner_items_ = 0;   // elements of the current inner array
  std::uint64_t key_hash_ = 0;  // of the inner key being read
  std::unordered_set<std::uint64_t> inner_keys_;  // distinct keys of the inner objects
};

}  // namespace qcore::importing
