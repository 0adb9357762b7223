/*
 * Drives two small state machines over text that arrives in pieces, keeping counts and states
 * rather than the text. feed() turns bytes into units and unit() passes each to csv() or json();
 * UTF-8 CSV takes a shorter loop that calls csv() only for bytes it does not settle itself. Both
 * machines write rows and cols into size_ and let judge() compare them with the caps. Once nul or
 * over is set, finish() returns size_ unchanged. For CSV, finish() is also what closes a last
 * record without a line end.
 */
#include "qcore/importing/text_size.hpp"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qcore::importing {

namespace {

constexpr std::uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

bool is_newline(std::uint32_t c) { return c == '\n' || c == '\r'; }

}  // namespace

// Bytes that can change the state of the scan: a run of other bytes inside
// a cell, a quoted cell, a string value or a scalar is skipped at once (a NUL
// is never skipped).
struct Special {
  bool csv_field[256] = {}, csv_quoted[256] = {}, json_string[256] = {}, json_scalar[256] = {};
  Special() {
    for (unsigned char c : {'\0', ',', '\n', '\r'}) csv_field[c] = true;
    // Line ends are listed though they do not close a quoted cell, because csv() must see them to
    // set quote_lines_.
    for (unsigned char c : {'\0', '"', '\n', '\r'}) csv_quoted[c] = true;
    for (unsigned char c : {'\0', '"', '\\'}) json_string[c] = true;
    // Apart from the NUL, these must match the characters that json() takes as the end of a
    // scalar; one left out here would be skipped with the scalar.
    for (unsigned char c : {'\0', '{', '}', '[', ']', ',', ':', '"', ' ', '\t', '\r', '\n'}) json_scalar[c] = true;
  }
};
const Special kSpecial;

// The first byte from p on that ends an unquoted cell (a comma, a line end,
// a NUL), or end: sixteen bytes at a time where the processor has SSE2.
const unsigned char* cell_end(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)));
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a comma after
    // two ordinary bytes sets bit 2 and gives p + 2. A zero mask must not get here, as
    // __builtin_ctz(0) is undefined.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kSpecial.csv_field[*p]) ++p;
  return p;
}

// UTF-8 CSV, the common case, in one loop: a run of ordinary bytes in a
// cell is skipped at once, the state changed in line for the bytes that
// only end a cell or start one.
void TextSizer::feed_csv_utf8(const unsigned char* p, const unsigned char* end) {
  const bool* quoted = kSpecial.csv_quoted;
  const unsigned char* first = p;
  const long long base = consumed_;
  while (p < end && !stopped()) {
    if (csv_ == Csv::InField) {
      p = cell_end(p, end);
    } else if (csv_ == Csv::InQuoted) {
      while (p < end && !quoted[*p]) ++p;
    }
    if (p == end) return;
    const unsigned char c = *p++;
    if (c == 0) {
      size_.nul = true;
      return;
    }
    if (csv_ == Csv::InField && c == ',') {
      csv_next_field();
      csv_ = Csv::StartField;
      continue;
    }
    // A record's first byte is left to csv(), since StartRecord has to reset fields_ and skip
    // empty lines.
    if (csv_ == Csv::StartField && c != '"' && c != ',' && !is_newline(c)) {
      csv_ = Csv::InField;
      continue;
    }
    consumed_ = base + (p - 1 - first);
    csv(c);
  }
  consumed_ = base + (end - first);
}

void TextSizer::feed(std::string_view bytes) {
  if (units_ == TextUnits::Utf8 && kind_ == TextKind::Csv) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    feed_csv_utf8(p, p + bytes.size());
    return;
  }
  if (units_ == TextUnits::Utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end && !stopped()) {
      const bool* skip = nullptr;
      if (kind_ == TextKind::Csv) {
        if (csv_ == Csv::InField) skip = kSpecial.csv_field;
        else if (csv_ == Csv::InQuoted) skip = kSpecial.csv_quoted;
      } else if (in_string_ && !string_is_key_ && !escaped_) {
        // A key is not skipped, because json() hashes each of its units, nor is the unit after a
        // backslash, which may be a quote that does not close the string.
        skip = kSpecial.json_string;
      } else if (in_scalar_) {
        skip = kSpecial.json_scalar;
      }
      if (skip) {
        const auto* from = p;
        while (p < end && !skip[*p]) ++p;
        consumed_ += p - from;
      }
      if (p < end) unit(*p++);
    }
    return;
  }
  for (char b : bytes) {
    if (stopped()) return;
    const int byte = static_cast<unsigned char>(b);
    // Only a whole unit is tested for NUL, so the zero byte in 2C 00 (a little-endian comma) stops
    // nothing. No byte held is -1, as 0 is a possible byte.
    if (pending_byte_ < 0) {
      pending_byte_ = byte;
      continue;
    }
    const std::uint32_t c = units_ == TextUnits::Utf16Le ? static_cast<std::uint32_t>(pending_byte_ | (byte << 8))
                                                         : static_cast<std::uint32_t>((pending_byte_ << 8) | byte);
    pending_byte_ = -1;
    unit(c);
  }
}

TextSize TextSizer::finish() {
  if (!stopped() && kind_ == TextKind::Csv && csv_ == Csv::InQuoted) size_.open_quote_at = quote_at_;
  // Closing the record returns the state to StartRecord, so a second call adds no row.
  if (!stopped() && kind_ == TextKind::Csv && csv_ != Csv::StartRecord) csv_end_record();
  return size_;
}

void TextSizer::unit(std::uint32_t c) {
  if (c == 0) {
    size_.nul = true;
    return;
  }
  if (kind_ == TextKind::Csv)
    csv(c);
  else
    json(c);
  ++consumed_;
}

void TextSizer::csv_next_field() {
  // fields_ counts the cells already ended, and the cell after this comma is one more: with a cap
  // of 3, "a,b,c," is refused at its third comma with cols 4.
  ++fields_;
  // a record too wide is refused without reading it to its end
  if (fields_ + 1 > max_cols_) {
    size_.cols = std::max(size_.cols, fields_ + 1);
    size_.over = true;
  }
}

void TextSizer::judge() {
  // Taken in doubles because the product of two long long counts could overflow. The widest record
  // counts for every row: ten records of 2 cells and one of 100 give 11 * 100 = 1100.
  const double cells = static_cast<double>(size_.rows) * static_cast<double>(size_.cols);
  if (size_.cols > max_cols_ || cells > static_cast<double>(max_cells_)) size_.over = true;
}

// ---- CSV ----

void TextSizer::csv(std::uint32_t c) {
  switch (csv_) {
    case Csv::StartRecord:
      // The LF of a CR LF pair also ends here, so the pair closes one record, not two.
      if (is_newline(c)) return;  // an empty line is no record
      fields_ = 0;
      csv_ = Csv::StartField;
      [[fallthrough]];
    case Csv::StartField:
      if (c == '"') {
        csv_ = Csv::InQuoted;
        quote_at_ = consumed_;
        quote_lines_ = false;
      } else if (c == ',') {
        csv_next_field();
      } else if (is_newline(c)) {
        csv_end_record();
      } else {
        csv_ = Csv::InField;
      }
      return;
    case Csv::InField:
      if (c == ',') {
        csv_next_field();
        csv_ = Csv::StartField;
      } else if (is_newline(c)) {
        csv_end_record();
      }
      return;
    case Csv::InQuoted:
      if (c == '"') csv_ = Csv::QuoteInQuoted;
      else if (is_newline(c)) quote_lines_ = true;
      return;
    case Csv::QuoteInQuoted:
      if (c == '"') {
        csv_ = Csv::InQuoted;
      } else if (c == ',') {
        csv_next_field();
        csv_ = Csv::StartField;
      } else if (is_newline(c)) {
        csv_end_record();
      } else {
        // An opening quote at 0, then a, LF, b, a closing quote and c give 0 and 5. Later cells of
        // this kind leave the first pair as it is.
        if (quote_lines_ && size_.stray_quote_at < 0) {
          size_.stray_quote_at = quote_at_;
          size_.stray_quote_end = consumed_;
        }
        csv_ = Csv::InField;
      }
      return;
  }
}

void TextSizer::csv_end_record() {
  ++fields_;  // the record's last field
  ++size_.rows;
  size_.cols = std::max(size_.cols, fields_);
  csv_ = Csv::StartRecord;
  judge();
}

// ---- JSON ----

// A value starts inside the open containers: an element of the top-level
// array is a row, an element of an array inside it a column (or row) of its
// own.
void TextSizer::json_value_start() {
  // Must run before a new container is pushed, so that the stack still shows the parent the value
  // belongs to.
  if (stack_.size() == 1 && !stack_.back()) ++top_items_;
  if (stack_.size() == 2 && !stack_.back()) ++inner_items_;
}

void TextSizer::json_key_done() {
  // One set serves all the inner objects, so [{"a":1},{"b":2}] has 2 columns. Keys are hashed as
  // written, escapes not decoded.
  if (stack_.size() == 2) inner_keys_.insert(key_hash_);
}

void TextSizer::json(std::uint32_t c) {
  if (in_string_) {
    if (string_is_key_) key_hash_ = (key_hash_ ^ c) * kFnvPrime;
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (string_is_key_) json_key_done();
    }
    if (in_string_) return;
  } else {
    if (in_scalar_) {
      const bool ends = c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' ||
                        c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (!ends) return;
      // The character that ends a scalar is structure itself, so it goes on to the switch.
      in_scalar_ = false;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        return;
      case '{':
      case '[':
        if (stack_.empty()) root_object_ = c == '{';
        json_value_start();
        stack_.push_back(c == '{');
        expect_key_.push_back(c == '{');
        if (stack_.size() == 2 && c == '[') inner_items_ = 0;
        break;
      case '}':
      case ']':
        if (stack_.empty()) return;
        if (stack_.size() == 2 && !stack_.back()) longest_inner_ = std::max(longest_inner_, inner_items_);
        stack_.pop_back();
        expect_key_.pop_back();
        break;
      case ',':
        if (!stack_.empty() && stack_.back()) expect_key_.back() = true;
        return;
      case ':':
        if (!stack_.empty() && stack_.back()) expect_key_.back() = false;
        return;
      case '"':
        in_string_ = true;
        string_is_key_ = !stack_.empty() && stack_.back() && expect_key_.back();
        if (string_is_key_) {
          key_hash_ = kFnvOffset;
          // A repeated top-level key counts again, which keeps the count an upper bound.
          if (stack_.size() == 1) ++top_items_;
        } else {
          json_value_start();
        }
        break;
      default:
        json_value_start();
        in_scalar_ = true;
        break;
    }
  }
  // An inner array still open counts too, so a huge one can pass the caps before its closing
  // bracket.
  const long long open_inner = stack_.size() >= 2 && !stack_[1] ? inner_items_ : 0;
  // The 1 gives [1,2,3] 3 rows by 1 column; {"a":[1,2,3],"b":[4]} ends with 3 rows by 2 columns.
  const long long inner = std::max({static_cast<long long>(inner_keys_.size()), longest_inner_, open_inner, 1LL});
  size_.rows = root_object_ ? inner : top_items_;
  size_.cols = root_object_ ? top_items_ : inner;
  judge();
}

}  // namespace qcore::importing
