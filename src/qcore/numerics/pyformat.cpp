#include "qcore/numerics/pyformat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qcore::num {

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto epos = s.find('e');
  int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];
  int decpt = exp10 + 1;  // position of the decimal point after the first digit
  std::string out;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  }
  return sign + out;
}

std::string float_g(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

int decimals_apart_from(double x, double from, int least) {
  const double gap = std::fabs(x - from);
  if (!(gap > 0.0)) return least;  // equal, or NaN
  // rounding at d decimals keeps x on its side while the gap is more than
  // half a unit of the d-th decimal
  int d = least;
  for (double units = gap * std::pow(10.0, least); d < 17 && !(units > 0.5); units *= 10.0) ++d;
  return d;
}

int decimals_apart(double x, int least) {
  // 1 - x is exact for x in [0.5, 1], and the nearer end decides
  return x < 0.5 ? decimals_apart_from(x, 0.0, least) : decimals_apart_from(x, 1.0, least);
}

}  // namespace qcore::num
