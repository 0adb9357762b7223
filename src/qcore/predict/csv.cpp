/*
 * Splits comma-separated text into records with a state machine driven one character at a time,
 * and writes single records. read_csv passes each character to step, adds an end-of-line signal
 * after each LF, and calls finish last, which catches a quote still open. A cell grows in field_,
 * save moves it to fields_, and an end of line that leaves the machine in StartRecord moves the
 * row to records.
 */
#include "qcore/predict/csv.hpp"

namespace qcore::predict {

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatNewline };

class Reader {
 public:
  std::vector<std::vector<std::string>> records;

  // One character of a line, or the end of the line (eol).
  void step(char c, bool eol) {
    // A line break arrives in two steps: the newline character closes the cell and leads to
    // EatNewline, then the eol signal leads to StartRecord and completes the record.
    const bool newline = !eol && (c == '\n' || c == '\r');
    switch (state_) {
      case State::StartRecord:
        if (eol) break;  // an empty line: an empty record
        if (newline) {
          state_ = State::EatNewline;
          break;
        }
        state_ = State::StartField;
        [[fallthrough]];
      case State::StartField:
        // A line that ends right after a comma still has a cell there, so "a," gives two cells,
        // the second empty.
        if (newline || eol) {
          save();
          state_ = eol ? State::StartRecord : State::EatNewline;
        } else if (c == '"') {
          state_ = State::InQuoted;
          quote_line_ = line_;
        } else if (c == ',') {
          save();
        } else {
          field_ += c;
          state_ = State::InField;
        }
        break;
      case State::InField:
        if (newline || eol) {
          save();
          state_ = eol ? State::StartRecord : State::EatNewline;
        } else if (c == ',') {
          save();
          state_ = State::StartField;
        } else {
          field_ += c;
        }
        break;
      case State::InQuoted:
        if (eol) break;  // the line's own newline character is in the cell already
        if (c == '"')
          state_ = State::QuoteInQuoted;
        else
          field_ += c;
        break;
      case State::QuoteInQuoted:
        // A second quote straight after the first stands for one literal quote, so "a""b" in
        // quotes reads as a"b and the cell stays open.
        if (!eol && c == '"') {
          field_ += c;
          state_ = State::InQuoted;
        } else if (!eol && c == ',') {
          save();
          state_ = State::StartField;
        } else if (newline || eol) {
          save();
          state_ = eol ? State::StartRecord : State::EatNewline;
        } else {
          if (line_ > quote_line_)
            throw CsvError(CsvError::StrayQuote, "text after the closing quote of a cell over several lines",
                           quote_line_, line_);
          field_ += c;
          state_ = State::InField;
        }
        break;
      case State::EatNewline:
        // This lets the LF of a CR LF pair pass after the CR has already closed the record's last
        // cell.
        if (newline) break;
        if (eol) {
          state_ = State::StartRecord;
          break;
        }
        throw CsvError(CsvError::LoneCr, "new-line character seen in unquoted field", line_);
    }
    // The count moves only after the switch, so an error thrown above carries the number of the
    // line being read.
    if (eol) ++line_;
    // A line that ends inside a quoted cell leaves the state at InQuoted, so its cells wait in
    // fields_ for the lines that follow.
    if (eol && state_ == State::StartRecord) {
      records.push_back(std::move(fields_));
      fields_.clear();
    }
  }

  // The end of the text; a quoted cell still open there is refused.
  void finish() {
    if (state_ == State::InQuoted) throw CsvError(CsvError::OpenQuote, "unexpected end of data", quote_line_);
    if (!field_.empty()) {
      save();
      records.push_back(std::move(fields_));
      fields_.clear();
    }
  }

 private:
  void save() {
    fields_.push_back(std::move(field_));
    // A moved-from string has an unspecified value, so it is cleared before the next cell is
    // appended to it.
    field_.clear();
  }

  State state_ = State::StartRecord;
  long long line_ = 1;  // the line being read
  long long quote_line_ = 0;  // the line on which the last quoted cell began
  std::vector<std::string> fields_;
  std::string field_;
};

}  // namespace

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  Reader r;
  // The text is read line by line, a line ending after each LF.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i++];
    r.step(c, false);
    if (c == '\n') r.step('\0', true);
  }
  // A last line without an LF still needs its end signal, or its record would not be stored. Empty
  // text gets none and yields no records.
  if (n > 0 && text[n - 1] != '\n') r.step('\0', true);
  r.finish();
  return std::move(r.records);
}

std::string csv_record(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\n\r") == std::string::npos) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      // Each inner quote is written twice: a"b becomes "a""b" with the outer quotes.
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace qcore::predict
