// Keyed random streams of the availability simulation, built natively: numpy's
// SeedSequence (entropy pool hashing, spawn keys, generate_state) seeding a
// PCG64 bit generator, and Generator.random()'s next_double. A simulation makes
// one stream per (replication, unit), so going through numpy's Python objects
// for each would cost more than the simulation itself; these reproduce numpy's
// published algorithms bit for bit.
#pragma once
#include <cstdint>
#include <vector>

namespace qcore::sim {

// The 32-bit words of a non-negative integer, least significant first ([0] for 0),
// as SeedSequence splits an int.
std::vector<std::uint32_t> int_words(std::uint64_t v);

// SeedSequence(entropy, spawn_key=key).generate_state(4, uint64): the entropy
// and each key element given as their 32-bit words.
void seed_sequence_state(const std::vector<std::uint32_t>& entropy,
                         const std::vector<std::vector<std::uint32_t>>& spawn_key, std::uint64_t out[4]);

// PCG64 (XSL-RR 128/64) seeded as numpy seeds it from a SeedSequence.
class Pcg64 {
 public:
  Pcg64() = default;
  explicit Pcg64(const std::uint64_t words[4]) { seed(words); }
  void seed(const std::uint64_t words[4]);
  using u128 = unsigned __int128;
  std::uint64_t next64() {
    state_ = state_ * kMult + inc_;
    std::uint64_t hi = static_cast<std::uint64_t>(state_ >> 64);
    std::uint64_t lo = static_cast<std::uint64_t>(state_);
    unsigned rot = static_cast<unsigned>(state_ >> 122);
    std::uint64_t x = hi ^ lo;
    return (x >> rot) | (x << ((-rot) & 63u));
  }
  // Generator.random(): 53 random bits as a double in [0, 1).
  double next_double() { return static_cast<double>(next64() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  static constexpr u128 kMult = (static_cast<u128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
  u128 state_ = 0, inc_ = 1;
};

// The stream of one unit in one replication: PCG64 from
// SeedSequence(master, spawn_key=(rep, uid)).
Pcg64 unit_stream(const std::vector<std::uint32_t>& master, std::uint64_t rep, std::uint64_t uid);

// The same streams for one master seed, many times over: the entropy pool as
// the master's words leave it is kept, and each stream mixes in only its
// spawn key (no allocation per stream).
class StreamSeeder {
 public:
  explicit StreamSeeder(const std::vector<std::uint32_t>& master);
  Pcg64 operator()(std::uint64_t rep, std::uint64_t uid) const;
  // The first number of the streams of replications first .. first + count
  // - 1 of one unit: out[i] = (*this)(first + i, uid).next_double(). Eight
  // streams are seeded side by side (their hashing runs in lockstep).
  void first_doubles(std::uint64_t first, std::size_t count, std::uint64_t uid, double* out) const;

 private:
  std::uint32_t pool_[4];
  std::uint32_t hash_const_;
};

}  // namespace qcore::sim
