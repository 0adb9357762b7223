#include "qcore/simulation/streams.hpp"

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

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> kXShift;
  return result;
}
}  // namespace

std::vector<std::uint32_t> int_words(std::uint64_t v) {
  std::vector<std::uint32_t> out;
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
  if (!spawn_key.empty() && data.size() < kPool) data.resize(kPool, 0u);
  for (const auto& k : spawn_key) data.insert(data.end(), k.begin(), k.end());
  std::uint32_t pool[kPool];
  Hasher hashmix;
  for (std::size_t i = 0; i < kPool; ++i) pool[i] = hashmix(i < data.size() ? data[i] : 0u);
  for (std::size_t src = 0; src < kPool; ++src)
    for (std::size_t dst = 0; dst < kPool; ++dst)
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src]));
  for (std::size_t src = kPool; src < data.size(); ++src)
    for (std::size_t dst = 0; dst < kPool; ++dst) pool[dst] = mix(pool[dst], hashmix(data[src]));
  // generate_state(4, uint64): eight 32-bit words, paired little end first
  std::uint32_t hash_const = kInitB;
  std::uint32_t words[8];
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

void Pcg64::seed(const std::uint64_t w[4]) {
  u128 initstate = (static_cast<u128>(w[0]) << 64) | w[1];
  u128 initseq = (static_cast<u128>(w[2]) << 64) | w[3];
  state_ = 0;
  inc_ = (initseq << 1) | 1u;
  state_ = state_ * kMult + inc_;
  state_ += initstate;
  state_ = state_ * kMult + inc_;
}

Pcg64 unit_stream(const std::vector<std::uint32_t>& master, std::uint64_t rep, std::uint64_t uid) {
  std::uint64_t w[4];
  seed_sequence_state(master, {int_words(rep), int_words(uid)}, w);
  return Pcg64(w);
}

}  // namespace qcore::sim
