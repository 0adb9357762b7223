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

// The one rule by which a number written by a person or another program
// (a table's cell or model line, a parts list, an imported column) is read:
// the decimal number of a text that is exactly an optional sign, digits with
// an optional point (or a point and digits) and an optional exponent, ASCII
// only; nullopt for any other text (words such as inf or nan, thousands
// separators, underscores, blanks). A value beyond the double range reads as
// an infinity, one below it as a zero, as float() reads them.
std::optional<double> parse_decimal(std::string_view text);

// parse_decimal of a text whose integer part may be written in thousands
// groups: one to three digits, then groups of a comma and three digits, all
// before any decimal point ("1,234", "12,345.5", "-1,000,000"). A comma
// anywhere else ("0,5", "1.234,5", ",5", "1,,2", "7,50") makes the text no
// number, as does an underscore or any digit that is not ASCII.
std::optional<double> parse_grouped(std::string_view text);

// The words a program writes for the doubles that are no finite number, read
// as float() reads them: "inf", "infinity" and "nan" in any letter case with
// an optional sign; nullopt for any other text. Where a value typed by a
// person may be one of them, it is read so that the refusal can say what it
// is (not finite) rather than that nothing was given.
std::optional<double> parse_word(std::string_view text);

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
