// The comma-separated text of the bill-of-materials exchange: a reader of
// the dialect (comma, double quotes doubled inside quoted cells, records ending
// at LF or CR LF, quoted cells running over lines) and the writer of one
// record. Text is UTF-8; the dialect's characters are all ASCII.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qcore::predict {

// A text the reader cannot split into records, on the given line (lines end
// at LF and count from 1):
// - LoneCr: a line end that is a lone CR outside quotes, on `line`;
// - OpenQuote: a quoted cell that begins on `line` and is still open at the
//   end of the text;
// - StrayQuote: a quoted cell that begins on `line`, runs over a line end and
//   is followed, after its closing quote on line `end_line`, by more text.
// The two last are what a stray quote does: every line after it up to the
// next quote, rows included, would be read into one cell.
struct CsvError : std::runtime_error {
  enum Kind { LoneCr, OpenQuote, StrayQuote };
  CsvError(Kind k, const char* what, long long at_line, long long to_line = 0)
      : std::runtime_error(what), kind(k), line(at_line), end_line(to_line) {}
  Kind kind;
  long long line;
  long long end_line;
};

// Every record of the text in order. A line with no characters gives an
// empty record. Outside quotes a quote is an ordinary character, and after a
// closing quote on the line where its cell began the cell goes on with what
// follows up to the next comma. A quoted cell left open at the end of the
// text, or one that ran over a line end and goes on after its closing quote,
// is a CsvError: nothing is read.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

// One record: cells holding a comma, a double quote, LF or CR in double quotes
// (inner quotes doubled), the others bare; comma-separated; ended by "\n".
std::string csv_record(const std::vector<std::string>& cells);

}  // namespace qcore::predict
