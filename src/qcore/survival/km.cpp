#include "qcore/survival/km.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/bits.hpp"
#include "qcore/pymath.hpp"
#include "qcore/survival/km_levels.hpp"

namespace qcore::survival {

void km_check_data(const std::vector<double>& failures, const std::vector<double>& censored) {
  if (failures.size() < 3) throw Refusal::unformatted("estimate.zandrik.kaplan_meier_needs_at");
  // NaN and +inf are no times either; the comparison is written so that
  // both fail it.
  auto bad = [](double x) { return !(x > 0.0 && x < py::inf); };
  if (std::any_of(failures.begin(), failures.end(), bad) || std::any_of(censored.begin(), censored.end(), bad))
    throw Refusal::unformatted("estimate.zandrik.all_times_must_be");
}

void check_band_level(double ci) {
  if (!(0.5 < ci && ci < 0.999)) throw Refusal::unformatted("estimate.zandrik.confidence_level_must_be");
}

namespace {

struct Run {
  double value;
  long long count;
};

// splitmix64's finaliser: every input bit moves the low bits of the result
// (the bit patterns of whole numbers end in long runs of zeros).
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

using num::bits_of;
using num::double_of;

// Runs of equal keys of an ascending key list.
std::vector<Run> runs_of(const std::vector<std::uint64_t>& keys) {
  std::vector<Run> out;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t e = i;
    while (e < keys.size() && keys[e] == keys[i]) ++e;
    out.push_back({double_of(keys[i]), static_cast<long long>(e - i)});
    i = e;
  }
  return out;
}

// LSD radix sort of keys by bytes; a byte that every key shares is skipped
// (whole-hour times leave the low mantissa bytes zero).
void radix_sort(std::vector<std::uint64_t>& keys, InterruptCheck& check) {
  const std::size_t n = keys.size();
  if (n < 512) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<std::size_t> hist(8 * 256, 0);
  for (std::uint64_t k : keys)
    for (int d = 0; d < 8; ++d) ++hist[d * 256 + ((k >> (8 * d)) & 0xFF)];
  std::vector<std::uint64_t> tmp(n);
  for (int d = 0; d < 8; ++d) {
    check.poll();
    std::size_t* h = &hist[d * 256];
    if (h[(keys[0] >> (8 * d)) & 0xFF] == n) continue;
    std::size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      const std::size_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (std::uint64_t k : keys) tmp[h[(k >> (8 * d)) & 0xFF]++] = k;
    keys.swap(tmp);
  }
}

// Whole numbers no larger than a bound proportional to their number (times
// recorded in whole hours) are counted in an array indexed by the value.
bool count_whole_numbers(const std::vector<double>& v, std::vector<Run>& out) {
  const double limit = 4.0 * static_cast<double>(v.size()) + 65536.0;  // well inside int
  // Four independent maxima and a flag, so the scan runs at full speed.
  double top[4] = {0.0, 0.0, 0.0, 0.0};
  bool bad = false;
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double y = std::min(v[i + k], limit);  // v is positive and finite
      bad |= static_cast<double>(static_cast<int>(y)) != v[i + k];
      top[k] = std::max(top[k], y);
    }
  }
  for (; i < n; ++i) {
    const double y = std::min(v[i], limit);
    bad |= static_cast<double>(static_cast<int>(y)) != v[i];
    top[0] = std::max(top[0], y);
  }
  if (bad) return false;
  const int hi = static_cast<int>(std::max(std::max(top[0], top[1]), std::max(top[2], top[3])));
  std::vector<long long> count(static_cast<std::size_t>(hi) + 1, 0);
  for (double x : v) ++count[static_cast<int>(x)];
  for (int k = 1; k <= hi; ++k)
    if (count[k] != 0) out.push_back({static_cast<double>(k), count[k]});
  return true;
}

// The distinct values of positive finite times, ascending, with their counts
// (positive doubles order as their bit patterns). Whole numbers are counted
// by value; other data that repeat a few thousand values many times are
// counted in a hash table and only the distinct values sorted; when the values
// keep turning out new, the table is given up for a radix sort of them all.
std::vector<Run> tally(const std::vector<double>& v, InterruptCheck& check) {
  std::vector<Run> whole;
  if (count_whole_numbers(v, whole)) return whole;
  const std::size_t n = v.size();
  std::size_t cap = 1024;
  std::vector<std::uint64_t> key(cap, 0);  // 0 (+0.0) marks a free slot
  std::vector<long long> count(cap, 0);
  std::size_t distinct = 0;
  bool hashed = true;
  constexpr std::size_t kBlock = 4096;
  for (std::size_t start = 0; start < n && hashed; start += kBlock) {
    check.poll();
    const std::size_t stop = std::min(n, start + kBlock);
    for (std::size_t i = start; i < stop; ++i) {
      const std::uint64_t b = bits_of(v[i]);
      std::size_t slot = mix(b) & (cap - 1);
      while (key[slot] != b) {
        if (key[slot] == 0) break;
        slot = (slot + 1) & (cap - 1);
      }
      if (key[slot] == 0) {
        key[slot] = b;
        if (2 * ++distinct > cap) {
          // Grow: reinsert into a table twice the size.
          ++count[slot];
          std::vector<std::uint64_t> k2(2 * cap, 0);
          std::vector<long long> c2(2 * cap, 0);
          for (std::size_t s = 0; s < cap; ++s) {
            if (key[s] == 0) continue;
            std::size_t t = mix(key[s]) & (2 * cap - 1);
            while (k2[t] != 0) t = (t + 1) & (2 * cap - 1);
            k2[t] = key[s];
            c2[t] = count[s];
          }
          key.swap(k2);
          count.swap(c2);
          cap *= 2;
          continue;
        }
      }
      ++count[slot];
    }
    // Mostly new values: sorting them all is cheaper.
    if (distinct > 4096 + stop / 4) hashed = false;
  }
  if (hashed) {
    std::vector<std::uint64_t> order;
    order.reserve(distinct);
    for (std::size_t s = 0; s < cap; ++s)
      if (key[s] != 0) order.push_back(s);
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return key[a] < key[b]; });
    std::vector<Run> out;
    out.reserve(distinct);
    for (std::uint64_t s : order) out.push_back({double_of(key[s]), count[s]});
    return out;
  }
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = bits_of(v[i]);
  radix_sort(keys, check);
  return runs_of(keys);
}

}  // namespace

KmTable km_table(const std::vector<double>& failures, const std::vector<double>& censored, double z) {
  // The sorts poll once per pass or block, so the clock is read at each poll.
  InterruptCheck coarse(1);
  const std::vector<Run> f = tally(failures, coarse);
  const std::vector<Run> c = tally(censored, coarse);
  KmTable out;
  out.rows.reserve(f.size());
  InterruptCheck check;
  double s = 1.0, var_sum = 0.0;
  long long f_left = static_cast<long long>(failures.size());  // failures at or after the current time
  long long c_left = static_cast<long long>(censored.size());  // censored times at or after it
  std::size_t ci = 0;                                          // first censored run at or after it
  for (std::size_t i = 0; i < f.size(); ++i) {
    check.poll();
    const double t = f[i].value;
    const long long d = f[i].count;
    while (ci < c.size() && c[ci].value < t) c_left -= c[ci++].count;
    const long long n = f_left + c_left;
    s = s * (1.0 - static_cast<double>(d) / static_cast<double>(n));
    if (n > d) var_sum = var_sum + static_cast<double>(d) / static_cast<double>(n * (n - d));
    KmRow row;
    row.t = t;
    row.at_risk = n;
    row.failed = d;
    row.s = s;
    row.se = s * std::sqrt(var_sum);
    if (0.0 < s && s < 1.0) {
      const double cc = z * std::sqrt(var_sum) / std::fabs(std::log(s));
      row.lo = py::pow(s, py::exp(cc));
      row.hi = py::pow(s, py::exp(-cc));
    } else {
      row.lo = row.hi = s;
    }
    // Censored times from t up to the next failure time (all of them after
    // the last one).
    const double next = i + 1 < f.size() ? f[i + 1].value : py::inf;
    long long after = 0;
    for (std::size_t ce = ci; ce < c.size() && c[ce].value < next; ++ce) after += c[ce].count;
    row.censored_after = after;
    out.rows.push_back(row);
    f_left -= d;
  }
  // The quartiles compare the exact product of (n - d) / n with the level,
  // not the rounded `s` (which can sit an ulp above a level it meets).
  const auto first = quartile_rows(out.rows, check);
  std::optional<double>* quartiles[3] = {&out.q75, &out.q50, &out.q25};
  for (int j = 0; j < 3; ++j)
    if (first[j]) *quartiles[j] = out.rows[*first[j]].t;
  return out;
}

}  // namespace qcore::survival
