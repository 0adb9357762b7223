/*
 * Turns cell text into doubles and computes two temperature factors. parse_decimal checks the
 * whole text against its own grammar before from_chars converts it. parse_grouped checks and
 * strips the commas, then leaves the rest to parse_decimal, while parse_word takes the non-finite
 * words that parse_decimal refuses. The parsers signal a refused text with nullopt, and no
 * function here keeps state between calls.
 */
#include "qcore/predict/cells.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "qcore/pymath.hpp"

namespace qcore::predict {

bool no_number_marker(std::string_view cell) {
  return cell == "*" || cell == "N/A" || cell == "----" || cell == "-";
}

bool ascii_digits(std::string_view text) {
  // Without this test an empty text would pass the loop and count as digits.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && digit(text[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while ".", "+" and "e5"
  // stop here.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    long long sign = 1;
    if (i < n && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
    std::size_t exp_digits = 0;
    while (i < n && digit(text[i])) {
      // The exponent stops growing once it reaches 1e9, so it stays below 1e10 and cannot
      // overflow, however many digits follow. Those digits are still consumed and counted.
      if (exponent < 1000000000LL) exponent = exponent * 10 + (text[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    exponent *= sign;
  }
  if (i != n) return std::nullopt;
  // from_chars takes no leading '+'; its '-' is given back by the sign.
  double value = 0.0;
  const char* first = text.data() + start;
  const char* last = text.data() + n;
  auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the decimal order of the first non-zero digit
    // tells an overflow (infinity) from an underflow (zero), as float() rounds.
    long long order = 0;
    bool found = false;
    std::size_t pos = 0;  // digits seen, the point not counted
    for (const char* p = first; p != last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') continue;
      if (*p != '0') {
        // For "12e400" the order is 2 - 0 = 2, and 2 + 400 > 0 gives infinity. For "0.001e-400"
        // three zeros come first, so the order is 1 - 3 = -2, and -2 - 400 gives zero.
        order = static_cast<long long>(int_digits) - static_cast<long long>(pos);
        found = true;
        break;
      }
      ++pos;
    }
    value = (found && order + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> parse_grouped(std::string_view text) {
  const std::size_t first_comma = text.find(',');
  if (first_comma == std::string_view::npos) return parse_decimal(text);
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // the leading group: one to three digits
  const std::size_t lead = first_comma - i;
  if (lead < 1 || lead > 3) return std::nullopt;
  for (std::size_t k = i; k < first_comma; ++k)
    if (!digit(text[k])) return std::nullopt;
  // "-12,345.5" starts as "-12", gains "345", and i lands on the point; the rest, ".5", completes
  // "-12345.5".
  std::string plain(text.substr(0, first_comma));
  i = first_comma;
  // then a comma and three digits, as often as written
  while (i < text.size() && text[i] == ',') {
    for (std::size_t k = i + 1; k <= i + 3; ++k)
      if (k >= text.size() || !digit(text[k])) return std::nullopt;
    plain.append(text.substr(i + 1, 3));
    i += 4;
  }
  // the rest (a point, the fraction, an exponent) holds no comma
  if (i < text.size() && digit(text[i])) return std::nullopt;
  const std::string_view rest = text.substr(i);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  plain.append(rest);
  return parse_decimal(plain);
}

std::optional<double> parse_word(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::string lower(text);
  // Folding only A to Z by hand keeps the result independent of the locale; other bytes stay as
  // they are and match no word.
  for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  double x;
  if (lower == "inf" || lower == "infinity") x = std::numeric_limits<double>::infinity();
  else if (lower == "nan") x = std::numeric_limits<double>::quiet_NaN();
  else return std::nullopt;
  return negative ? -x : x;
}

double pi_t(double ea, double t_c, double k) {
  const double x = py::div(-ea, k);
  // At t_c = 25 the divisor is 298, so d is about 0 and the factor about 1. Above that d turns
  // negative, and a positive ea with a positive k gives a factor above 1.
  const double d = py::div(1.0, t_c + 273.0) - kInvReference;
  return std::exp(x * d);
}

double pi_t_a(double a, double t_c) {
  const double d = py::div(1.0, t_c + 273.0) - kInvReference;
  return std::exp(-a * d);
}

}  // namespace qcore::predict
