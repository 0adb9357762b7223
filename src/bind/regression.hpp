// Binding helpers of the covariate regression modules (life regression and
// the two proportional-hazards fits): covariate tables read as numpy reads
// them, Python equality, Cox status flags, and refusals whose fields are the
// caller's own objects.
#pragma once
#include <cstddef>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// numpy.asarray(h, dtype=float64) of a caller's table as a row-major table.
// ndim is the array's own (0, 1, 2 or more); a one-dimensional array is one
// row of `cols` values with rows = 1 here, callers decide what it means.
// Numbers and texts that spell numbers are read as numpy reads them (None as
// NaN, bools as 0 and 1). What numpy cannot read as real numbers is named
// in the engine's words, `what` being the argument: text, None, a complex
// number or a date in place of the table, complex or date arrays, and items
// float() refuses are a TypeError; a text item that spells no number is a
// ValueError; an integer past the doubles an OverflowError; rows of unequal
// length the refusal `ragged_key` when one is given (else a ValueError); a
// sequence that changes while it is read a TypeError. Errors raised by the
// caller's own objects pass unchanged.
struct FloatTable {
  int ndim = 0;
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;  // row-major, rows * cols values
  double at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};
FloatTable float_table(nb::handle h, const char* what, const char* ragged_key = nullptr);

// A covariate table of n units, read as float_table reads it: a
// two-dimensional table as it is, a one-dimensional one as a single column.
// Anything else is a ValueError naming the argument.
FloatTable covariate_table(nb::handle h, const char* what, const char* ragged_key = nullptr);

// Python's a == b, its truth taken (an error of either step is passed on).
bool py_equal(nb::handle a, nb::handle b);
// The same with a text; an array equals no text (its comparison has no
// single answer).
bool py_equal(nb::handle a, const char* text);

// Event indicators from Cox status flags: 0 (censored) for a flag equal to 1,
// "1", "1.0" or True, tested in that order by Python equality; 1 (event) for
// anything else. Numeric arrays are read in one pass.
std::vector<unsigned char> cox_events(nb::handle flags, const char* what);

// ValueError(tx(key).format(*args)) with the caller's objects as the fields.
[[noreturn]] void refuse_with(const char* key, std::initializer_list<nb::handle> args);

// The number of items of a sized argument (TypeError when it has none).
std::size_t length_of(nb::handle h);

// A row-major square matrix as a new float64 numpy array of shape (n, n).
nb::object square_array(const std::vector<std::vector<double>>& m);
// A column-major rows x cols matrix as a new float64 numpy array.
nb::object columns_array(std::size_t rows, std::size_t cols, const double* colmajor);

}  // namespace qb
