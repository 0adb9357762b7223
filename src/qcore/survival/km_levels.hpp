// Where the product-limit survival of a Kaplan-Meier table lies against a
// level, decided exactly.
//
// The survival after row k is the exact rational S_k = prod over rows
// 0..k of (at_risk - failed) / at_risk, and the quartile at level q/4 is the
// first row with S_k <= q/4. The double product of the table's `s` column can
// lie a few units of its last place on the other side of a level that S_k
// meets exactly (S = 1/2 after 15 of 30 units is 0.5000000000000001 in
// doubles), so the comparison is made in three stages, each used only where
// the one before cannot tell:
// 1. the double product of the correctly rounded quotients, with the bound
//    of its 2(k + 1) roundings;
// 2. a double-word product (about 106 bits), with its own bound;
// 3. exact arithmetic: the factors telescope wherever no unit was censored
//    between two failure times, the rest are split into primes, and the
//    exponents of S_k / (q/4) either all cancel (S_k equals the level) or
//    give two integers that are compared as big integers.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "qcore/interrupt.hpp"
#include "qcore/survival/km.hpp"

namespace qcore::survival {

// The stages of the comparison, for tests of each one alone.
enum class LevelStage { Double, DoubleWord, Exact };

// The sign of S_k - quarters/4 (quarters 1, 2 or 3) as one stage alone finds
// it: -1, +1, 0 (equal; the exact stage only), or 2 when the stage cannot
// tell. Reads `at_risk` and `failed` of rows[0..k].
int level_sign(const std::vector<KmRow>& rows, std::size_t k, int quarters, LevelStage stage, InterruptCheck& check);

// The first rows whose survival is at or below 3/4, 1/2 and 1/4, in that
// order; none where the survival never gets that low.
std::array<std::optional<std::size_t>, 3> quartile_rows(const std::vector<KmRow>& rows, InterruptCheck& check);

}  // namespace qcore::survival
