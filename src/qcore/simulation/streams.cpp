/*
 * Derives a PCG64 generator from a master seed and a (replication, unit id) key by hashing 32-bit
 * words into a four-word pool. fill_pool absorbs the seed, further words are mixed in for the key,
 * and generate_state expands the pool into the 256 bits that Pcg64::seed takes. unit_stream does
 * all of this per call, while StreamSeeder keeps the pool and hash constant after the seed and
 * adds the key alone. Its first_doubles repeats the same arithmetic over eight lanes, so a change
 * to the hashing must be made in both forms.
 */
#include "qcore/simulation/streams.hpp"

#include <algorithm>

namespace qcore::sim {

namespace {
constexpr std::uint32_t kInitA = 0x43b0d7e5u;
constexpr std::uint32_t kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu;
constexpr std::uint32_t kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixMultL = 0xca01f9ddu;
constexpr std::uint32_t kMixMultR = 0x4973f715u;
constexpr unsigned kXShift = 16;
constexpr std::size_t kPool = 4;

// The constant moves on with every call and does not depend on the value hashed. The number and
// order of calls therefore decide the result, and streams that hash equally many words go through
// the same constants.
struct Hasher {
  std::uint32_t hash_const = kInitA;
  std::uint32_t operator()(std::uint32_t value) {
    value ^= hash_const;
    hash_const *= kMultA;
    value *= hash_const;
    value ^= value >> kXShift;
    return value;
  }
};

// Not symmetric: x is the pool word and y the hashed input, and the two multipliers differ.
// Unsigned arithmetic wraps modulo 2^32 as intended.
std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> kXShift;
  return result;
}

// The pool after the entropy words (read as zeros past their end when there
// are fewer than the pool holds); the hasher is returned as it stands then,
// for words mixed in later.
Hasher fill_pool(const std::vector<std::uint32_t>& data, std::uint32_t pool[kPool]) {
  Hasher hashmix;
  for (std::size_t i = 0; i < kPool; ++i) pool[i] = hashmix(i < data.size() ? data[i] : 0u);
  // Stirs each pool word into the other three, so that every input word reaches the whole pool.
  for (std::size_t src = 0; src < kPool; ++src)
    for (std::size_t dst = 0; dst < kPool; ++dst)
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src]));
  // Words beyond the fourth have no slot of their own and are mixed into all four pool words.
  for (std::size_t src = kPool; src < data.size(); ++src)
    for (std::size_t dst = 0; dst < kPool; ++dst) pool[dst] = mix(pool[dst], hashmix(data[src]));
  return hashmix;
}

// generate_state(4, uint64) of a filled pool: eight 32-bit words, paired
// little end first.
void generate_state(const std::uint32_t pool[kPool], std::uint64_t out[4]) {
  std::uint32_t hash_const = kInitB;
  std::uint32_t words[8];
  // Each pool word is read twice, for outputs i and i + 4, and the advancing constant makes the
  // two differ.
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t v = pool[i % kPool];
    v ^= hash_const;
    hash_const *= kMultB;
    v *= hash_const;
    v ^= v >> kXShift;
    words[i] = v;
  }
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = static_cast<std::uint64_t>(words[2 * i]) | (static_cast<std::uint64_t>(words[2 * i + 1]) << 32);
}
}  // namespace

std::vector<std::uint32_t> int_words(std::uint64_t v) {
  std::vector<std::uint32_t> out;
  // For 2^32 + 5 this gives {5, 1}.
  while (v > 0) {
    out.push_back(static_cast<std::uint32_t>(v & 0xffffffffu));
    v >>= 32;
  }
  if (out.empty()) out.push_back(0);
  return out;
}

void seed_sequence_state(const std::vector<std::uint32_t>& entropy,
                         const std::vector<std::vector<std::uint32_t>>& spawn_key, std::uint64_t out[4]) {
  // the entropy padded to the pool size when a spawn key follows it
  std::vector<std::uint32_t> data(entropy);
  // Without the zeros the key's words would slide into the seed's slots, and a short seed with a
  // key could give the same pool as a longer seed.
  if (!spawn_key.empty() && data.size() < kPool) data.resize(kPool, 0u);
  for (const auto& k : spawn_key) data.insert(data.end(), k.begin(), k.end());
  std::uint32_t pool[kPool];
  fill_pool(data, pool);
  generate_state(pool, out);
}

// The first word of each pair is the high half. The increment is forced odd, which the generator
// needs for its full period, and the order step, add, step is part of the seeding.
void Pcg64::seed(const std::uint64_t w[4]) {
  u128 initstate = (static_cast<u128>(w[0]) << 64) | w[1];
  u128 initseq = (static_cast<u128>(w[2]) << 64) | w[3];
  state_ = 0;
  inc_ = (initseq << 1) | 1u;
  state_ = state_ * kMult + inc_;
  state_ += initstate;
  state_ = state_ * kMult + inc_;
}

StreamSeeder::StreamSeeder(const std::vector<std::uint32_t>& master) {
  // the pool after every entropy word, padded to the pool size as it is
  // when a spawn key follows
  std::vector<std::uint32_t> data(master);
  if (data.size() < kPool) data.resize(kPool, 0u);
  // The hash constant must be kept with the pool, since the key's words continue the sequence from
  // where the seed left it.
  hash_const_ = fill_pool(data, pool_).hash_const;
}

Pcg64 StreamSeeder::operator()(std::uint64_t rep, std::uint64_t uid) const {
  std::uint32_t pool[kPool] = {pool_[0], pool_[1], pool_[2], pool_[3]};
  Hasher hashmix;
  hashmix.hash_const = hash_const_;
  // the key's words: each element's 32-bit words, least significant first
  // ([0] for 0)
  auto mix_in = [&](std::uint64_t v) {
    // Runs at least once, so a 0 still mixes in one zero word, matching int_words.
    do {
      const auto w = static_cast<std::uint32_t>(v & 0xffffffffu);
      for (std::size_t dst = 0; dst < kPool; ++dst) pool[dst] = mix(pool[dst], hashmix(w));
      v >>= 32;
    } while (v > 0);
  };
  // The replication goes in before the unit id, the order of the spawn key in unit_stream.
  mix_in(rep);
  mix_in(uid);
  std::uint64_t out[4];
  generate_state(pool, out);
  return Pcg64(out);
}

void StreamSeeder::first_doubles(std::uint64_t first, std::size_t count, std::uint64_t uid, double* out) const {
  constexpr std::size_t L = 8;
  using u128 = Pcg64::u128;
  constexpr u128 kMult128 = (static_cast<u128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
  for (std::size_t base = 0; base < count; base += L) {
    const std::size_t m = std::min(L, count - base);
    const std::uint64_t r0 = first + base, r_last = r0 + m - 1;
    // the lanes hash in lockstep only when every replication number has as
    // many 32-bit words
    const bool one_word = r_last < (std::uint64_t(1) << 32);
    const bool two_words = r0 >= (std::uint64_t(1) << 32) && r_last < (std::uint64_t(1) << 63);
    // A short last block, or one whose numbers differ in word count, goes through the scalar
    // route. With count = 20 two blocks of eight run in lanes and the last four streams are made
    // singly.
    if (m < L || !(one_word || two_words)) {
      for (std::size_t i = 0; i < m; ++i) out[base + i] = (*this)(r0 + i, uid).next_double();
      continue;
    }
    std::uint32_t pool[kPool][L];
    for (std::size_t d = 0; d < kPool; ++d)
      for (std::size_t l = 0; l < L; ++l) pool[d][l] = pool_[d];
    std::uint32_t hc = hash_const_;
    const int rep_words = one_word ? 1 : 2;
    for (int w = 0; w < rep_words; ++w)
      for (std::size_t d = 0; d < kPool; ++d) {
        // x is the constant before the step and hc the one after, the two values Hasher uses in
        // one call. One pair serves all lanes.
        const std::uint32_t x = hc;
        hc *= kMultA;
        for (std::size_t l = 0; l < L; ++l) {
          std::uint32_t v = static_cast<std::uint32_t>((r0 + l) >> (32 * w)) ^ x;
          v *= hc;
          v ^= v >> kXShift;
          pool[d][l] = mix(pool[d][l], v);
        }
      }
    // the unit's words are the same in every lane
    std::uint64_t u = uid;
    do {
      const auto w = static_cast<std::uint32_t>(u & 0xffffffffu);
      for (std::size_t d = 0; d < kPool; ++d) {
        // The hashed word is the same for all lanes, so it is computed once and then mixed into
        // each lane's own pool.
        std::uint32_t v = w ^ hc;
        hc *= kMultA;
        v *= hc;
        v ^= v >> kXShift;
        for (std::size_t l = 0; l < L; ++l) pool[d][l] = mix(pool[d][l], v);
      }
      u >>= 32;
    } while (u > 0);
    std::uint32_t words[8][L];
    std::uint32_t hb = kInitB;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint32_t x = hb;
      hb *= kMultB;
      for (std::size_t l = 0; l < L; ++l) {
        std::uint32_t v = pool[i % kPool][l] ^ x;
        v *= hb;
        v ^= v >> kXShift;
        words[i][l] = v;
      }
    }
    // PCG64 seeded from the state words, then its first output
    for (std::size_t l = 0; l < L; ++l) {
      const std::uint64_t w0 = static_cast<std::uint64_t>(words[0][l]) | (static_cast<std::uint64_t>(words[1][l]) << 32);
      const std::uint64_t w1 = static_cast<std::uint64_t>(words[2][l]) | (static_cast<std::uint64_t>(words[3][l]) << 32);
      const std::uint64_t w2 = static_cast<std::uint64_t>(words[4][l]) | (static_cast<std::uint64_t>(words[5][l]) << 32);
      const std::uint64_t w3 = static_cast<std::uint64_t>(words[6][l]) | (static_cast<std::uint64_t>(words[7][l]) << 32);
      const u128 initstate = (static_cast<u128>(w0) << 64) | w1;
      const u128 initseq = (static_cast<u128>(w2) << 64) | w3;
      const u128 inc = (initseq << 1) | 1u;
      // The first seeding step starts from state 0, so it leaves just the increment.
      u128 state = inc;  // 0 * mult + inc
      state += initstate;
      state = state * kMult128 + inc;
      state = state * kMult128 + inc;  // the first step of next64
      const std::uint64_t hi = static_cast<std::uint64_t>(state >> 64);
      const std::uint64_t lo = static_cast<std::uint64_t>(state);
      const unsigned rot = static_cast<unsigned>(state >> 122);
      const std::uint64_t x = hi ^ lo;
      // Masking the negated count keeps the left shift in range: for rot = 0 both shifts are by 0
      // and the result is x.
      const std::uint64_t r = (x >> rot) | (x << ((-rot) & 63u));
      // The top 53 bits times 2^-53, as in next_double, so 1.0 is not reached.
      out[base + l] = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
    }
  }
}

// Gives the same stream as StreamSeeder for the same master and key, but rehashes the master and
// allocates word vectors on each call.
Pcg64 unit_stream(const std::vector<std::uint32_t>& master, std::uint64_t rep, std::uint64_t uid) {
  std::uint64_t w[4];
  seed_sequence_state(master, {int_words(rep), int_words(uid)}, w);
  return Pcg64(w);
}

}  // namespace qcore::sim
