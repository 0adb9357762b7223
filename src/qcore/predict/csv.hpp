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

// A text the reader cannot split into records (a line end that is a lone CR
// outside quotes), on the given line (lines end at LF and count from 1).
struct CsvError : std::runtime_error {
  CsvError(const char* what, long long at_line) : std::runtime_error(what), line(at_line) {}
  long long line;
};

// Every record of the text in order. A line with no characters gives an
// empty record; a quoted cell left open at the end of the text ends there.
// Outside quotes a quote is an ordinary character, and after a closing quote
// the cell goes on with what follows up to the next comma.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

// One record: cells holding a comma, a double quote, LF or CR in double quotes
// (inner quotes doubled), the others bare; comma-separated; ended by "\n".
std::string csv_record(const std::vector<std::string>& cells);

}  // namespace qcore::predict
