// Printed handbook cells and the temperature factors of the part-stress
// models: the one rule by which a printed cell becomes a number, and the two
// Arrhenius forms with the handbook's constants (kelvin = degrees C + 273,
// reference 298 K).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qcore::predict {

// 1.0 / 298.0, the reference term of both temperature factors.
constexpr double kInvReference = 0.003355704697986577;

// True for the markers a printed cell uses for "no number here".
bool no_number_marker(std::string_view cell);

// The decimal number of a text that is exactly an optional sign, digits with
// an optional point (or a point and digits) and an optional exponent, ASCII
// only; nullopt for any other text (words such as inf or nan, thousands
// separators, underscores, blanks). A value beyond the double range reads as
// an infinity, one below it as a zero, as float() reads them.
std::optional<double> parse_decimal(std::string_view text);

// True when text is one or more ASCII digits and nothing else.
bool ascii_digits(std::string_view text);

// exp(x * d) with x = (-ea) / k and d = 1 / (t_c + 273) - 1/298, in this
// order; a zero divisor raises ZeroDivisionError, as Python's float division
// does. The exponential is IEEE's: a factor beyond the double range is an
// infinity, which the callers refuse.
double pi_t(double ea, double t_c, double k);
// exp((-a) * d) with d as above.
double pi_t_a(double a, double t_c);

}  // namespace qcore::predict
