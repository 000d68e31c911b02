/*
 * Mints, formats and parses UUIDs. `new_v7_at_millis` builds version-7 ids from a millisecond
 * time, a 42-bit counter shared by all threads under a mutex, and random bytes from a per-thread
 * pool filled by `fill_random`. A mint in the same or an earlier millisecond as the last one
 * advances the counter instead of the time, so later mints get larger time-and-counter fields.
 * `to_string` writes the 36-character hyphenated lowercase form. `parse` accepts 32 bare hex
 * digits, the hyphenated form, and that form in braces or after "urn:uuid:".
 */
#include "qv_core/identity.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "qv_core/random.hpp"
#include "qv_core/text.hpp"

namespace qv_core {
namespace {

// Random bytes are drawn from the kernel in blocks so minting costs one
// syscall per few dozen identifiers instead of one each.
class RandomPool {
 public:
  // When the rest of the block cannot cover `n` bytes, the leftover is dropped and a new block
  // drawn, so `n` must not exceed 512. Taken bytes are zeroed in the pool.
  void take(std::uint8_t* out, std::size_t n) {
    if (pos_ + n > buf_.size()) refill();
    std::memcpy(out, buf_.data() + pos_, n);
    std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  void refill() {
    if (!fill_random(buf_)) {
      // No path exists for minting without randomness; the identifiers would
      // collide, so stopping is the only safe choice.
      std::fputs("fatal: operating system random number generator is unavailable\n", stderr);
      std::abort();
    }
    pos_ = 0;
  }
  std::array<std::uint8_t, 512> buf_{};
  // Starts at the end so the first `take` refills.
  std::size_t pos_ = 512;
};

// One pool per thread, so taking bytes needs no lock.
thread_local RandomPool t_pool;

// The counter fills 42 bits of the id: 4 in byte 6, 8 in byte 7, 6 in byte 8 and 24 in bytes 9–11.
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 42;

struct MintState {
  std::mutex mu;
  // The lowest value makes the first mint take the new-millisecond branch.
  std::int64_t last_ms = std::numeric_limits<std::int64_t>::min();
  std::uint64_t counter = 0;
};

MintState& mint_state() {
  static MintState state;
  return state;
}

std::uint64_t seed_counter(const std::uint8_t* r) {
  std::uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | r[i];
  // Keeping the top bit clear leaves at least 2^41 increments before the limit within one
  // millisecond.
  return v & ((std::uint64_t{1} << 41) - 1);  // 41 random bits, top bit of 42 clear
}

std::optional<Uuid> parse_simple_hex(const char* p, bool hyphenated) {
  Uuid::Bytes out{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens must sit at text offsets 8, 13, 18 and 23, between bytes 3/4, 5/6, 7/8 and 9/10.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (p[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = text::hex_digit_value(p[pos]);
    int lo = text::hex_digit_value(p[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return Uuid(out);
}

}  // namespace

Uuid new_v7_at_millis(std::int64_t unix_millis) {
  std::uint8_t random[16];
  t_pool.take(random, sizeof random);

  std::int64_t ms;
  std::uint64_t counter;
  {
    MintState& s = mint_state();
    std::lock_guard lock(s.mu);
    if (unix_millis > s.last_ms) {
      s.last_ms = unix_millis;
      s.counter = seed_counter(random);
    } else {
      ++s.counter;
      // On overflow, the id borrows the next millisecond and reseeds the counter.
      if (s.counter >= kCounterLimit) {
        ++s.last_ms;
        s.counter = seed_counter(random);
      }
    }
    ms = s.last_ms;
    counter = s.counter;
  }

  // The low 48 bits of the time go big-endian into bytes 0–5.
  const auto ts = static_cast<std::uint64_t>(ms) & 0xFFFFFFFFFFFFULL;
  Uuid::Bytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ts >> (40 - 8 * i));
  // The top nibble is the version 7 and byte 8 takes variant bits 10. Bytes 12–15 come from
  // `random[8..11]`, apart from the six bytes used to seed the counter.
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  std::memcpy(&b[12], &random[8], 4);
  return Uuid(b);
}

void set_v7_state_for_testing(std::int64_t last_millis, std::uint64_t counter) {
  MintState& s = mint_state();
  std::lock_guard lock(s.mu);
  s.last_ms = last_millis;
  // Masked to 42 bits so the state matches what minting can hold.
  s.counter = counter & (kCounterLimit - 1);
}

Uuid Uuid::new_v7() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return new_v7_at_millis(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

// Writes exactly 36 characters and no terminator.
void Uuid::write_to(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes_[i] >> 4];
    out[pos++] = kHex[bytes_[i] & 0x0F];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write_to(s.data());
  return s;
}

// The lengths are 32 bare, 36 hyphenated, 38 with braces and 45 with the 9-character "urn:uuid:"
// prefix; any other length is rejected.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple_hex(text.data(), false);
    case 36:
      return parse_simple_hex(text.data(), true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_simple_hex(text.data() + 1, true);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_simple_hex(text.data() + 9, true);
    default:
      return std::nullopt;
  }
}

}  // namespace qv_core
