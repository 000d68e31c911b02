/*
 * Tests the Uuid and TypedId text forms, the version 7 minting sequence and the hash and fmt
 * specialisations with GoogleTest. The text tests check that eight spellings of one id all print
 * back as the same lower-case hyphenated form, and that near-misses and single-character
 * corruptions are refused. The minting tests call Uuid::new_v7 and the two test seams, which all
 * advance the same minting sequence. So the order of calls inside a test matters, and an earlier
 * test can leave the sequence ahead of the wall clock. The thread test checks uniqueness and
 * per-thread order over 160,000 ids.
 */
#include "qv_core/identity.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv_core {
namespace {

// Its version digit '7' at index 14 and variant digit '8' at index 19 make it a well-formed
// version 7 id; every accepted spelling must print back as exactly this text.
constexpr std::string_view kLower = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Reads the first six bytes big-endian, which is where a version 7 id keeps its millisecond
// timestamp; bytes 01 90 a1 b2 c3 d4 give 0x0190a1b2c3d4.
std::int64_t millis_of(const Uuid& u) {
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes()[i];
  return ms;
}

// Milliseconds since the epoch, the same scale that new_v7_at_millis and millis_of use, so the
// readings can be compared directly.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(UuidText, NilIsAllZeros) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid().is_nil());
  auto parsed = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_nil());
}

TEST(UuidText, FourFormsAndUpperCaseGiveTheSameLowerCaseId) {
  const std::vector<std::string> accepted = {
      std::string(kLower),
      "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
      "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B",
      "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
      "{0190A1B2-c3d4-7E5F-8a9b-0C1D2E3F4A5B}",
      "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "urn:uuid:0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
  };
  // Each spelling goes through both printing paths, to_string and the fmt formatter, so case
  // folding and dropping the braces or urn prefix are checked for each one.
  for (const auto& text : accepted) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), kLower) << text;
    EXPECT_EQ(fmt::format("{}", *id), kLower) << text;
  }
}

// The refused list shows that the "urn:uuid:" prefix must be lower case exactly, that no
// surrounding whitespace, mismatched brackets or embedded NUL is accepted, and that a hyphen one
// place off is rejected: moved puts the first hyphen at index 7, and moved_later puts the last one
// at index 24.
TEST(UuidText, RefusedForms) {
  const std::string h(kLower);
  std::string moved = h;  // hyphen at 7 instead of 8
  std::swap(moved[7], moved[8]);
  std::string moved_later = h;  // hyphen at 24 instead of 23
  std::swap(moved_later[23], moved_later[24]);
  const std::vector<std::string> refused = {
      "",
      "URN:UUID:" + h,
      "Urn:uuid:" + h,
      "urn:UUID:" + h,
      "urn:uuid:" + h.substr(0, 35) + "x",
      "uuid:urn:" + h,
      h.substr(0, 35),
      h + "a",
      " " + h,
      h + " ",
      moved,
      moved_later,
      "{" + h,
      h + "}",
      "{" + h + ")",
      "(" + h + "}",
      "[" + h + "]",
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5",     // 31
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b0",   // 33
      "0190a1b2-c3d47e5f8a9b0c1d2e3f4a5b",   // 33 with a hyphen
      "0190a1b2c3d47e5f-8a9b0c1d2e3f4a5",    // 32 with a hyphen
      "0190a1b2+c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n",
      "0x90a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5\0", 36),
  };
  for (const auto& text : refused) EXPECT_FALSE(Uuid::parse(text)) << "'" << text << "'";

  // The letter g in every digit position of every form.
  const std::vector<std::pair<std::string, std::size_t>> forms = {
      {"0190a1b2c3d47e5f8a9b0c1d2e3f4a5b", 0}, {h, 0}, {"{" + h + "}", 1}, {"urn:uuid:" + h, 9}};
  // start skips the opening brace or the urn prefix. The ASSERT first proves the untouched form
  // parses, so each later failure is caused by the one substituted character. Hyphens and the
  // closing brace are skipped because only hex digit positions are corrupted.
  for (const auto& [form, start] : forms) {
    ASSERT_TRUE(Uuid::parse(form));
    for (std::size_t i = start; i < form.size(); ++i) {
      if (form[i] == '-' || form[i] == '}') continue;
      for (char bad : {'g', 'G', '-', ' '}) {
        std::string t = form;
        t[i] = bad;
        EXPECT_FALSE(Uuid::parse(t)) << t;
      }
    }
  }
}

TEST(UuidText, TypedIdsParseDebugAndIgnoreFormatWidth) {
  auto user = UserId::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->debug(), "UserId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)");
  EXPECT_EQ(DeviceId(user->uuid()).debug(), "DeviceId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)");
  EXPECT_EQ(SessionId(user->uuid()).debug(), "SessionId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)");
  EXPECT_EQ(TimeEntryId(user->uuid()).debug(), "TimeEntryId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b)");
  EXPECT_FALSE(UserId::parse("not an id"));

  // A width, fill or alignment never changes the 36 characters.
  for (const char* spec : {"{}", "{:>50}", "{:*^60}", "{:<4}", "{:10}"}) {
    // fmt::runtime is needed because the spec is only known at run time; a width of 50 or 60 must
    // still give exactly the 36 characters of kLower.
    EXPECT_EQ(fmt::format(fmt::runtime(spec), user->uuid()), kLower) << spec;
    EXPECT_EQ(fmt::format(fmt::runtime(spec), *user), kLower) << spec;
  }
  // The brackets show that no padding is added on either side, even with a width of 40 inside
  // them.
  EXPECT_EQ(fmt::format("[{:>40}]", *user), "[" + std::string(kLower) + "]");
}

TEST(UuidV7, VersionVariantAndClockMillisecond) {
  const auto before = now_millis();
  const Uuid id = Uuid::new_v7();
  const auto after = now_millis();
  EXPECT_EQ(id.version(), 7u);
  EXPECT_EQ(id.variant_bits(), 0b10u);
  // The minting sequence never goes behind the clock, and may run a little
  // ahead only after other tests pushed it; allow a generous bound.
  EXPECT_GE(millis_of(id), before);
  EXPECT_LE(millis_of(id), after + 60'000);
  const auto text = id.to_string();
  // Index 14 is the version nibble; index 19 holds the two variant bits 10 followed by two other
  // bits, so it can only be 8, 9, a or b.
  EXPECT_EQ(text[14], '7');
  EXPECT_TRUE(std::string_view("89ab").find(text[19]) != std::string_view::npos);
}

TEST(UuidV7, SameMillisecondAndClockStepBackStayOrdered) {
  // Starting a few milliseconds ahead of the clock lets the first mint land exactly at t, as the
  // checks below expect. The trace is: a and b at t with the counter rising, c and d behind t so t
  // is kept, and e moves on to t + 1.
  const std::int64_t t = now_millis() + 5;
  const Uuid a = new_v7_at_millis(t);
  const Uuid b = new_v7_at_millis(t);          // same millisecond
  const Uuid c = new_v7_at_millis(t - 1000);   // the clock stepped back a second
  const Uuid d = new_v7_at_millis(t - 1);
  const Uuid e = new_v7_at_millis(t + 1);      // the clock moved on again
  const std::vector<Uuid> ids = {a, b, c, d, e};
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Each neighbouring pair must be strictly increasing both as bytes and as text, which is the
    // ordering promise Uuid::new_v7 makes.
    EXPECT_LT(ids[i - 1], ids[i]) << i;
    EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
    EXPECT_EQ(ids[i].version(), 7u);
    EXPECT_EQ(ids[i].variant_bits(), 0b10u);
  }
  // Behind the clock, the previous millisecond is kept.
  EXPECT_EQ(millis_of(a), t);
  EXPECT_EQ(millis_of(b), t);
  EXPECT_EQ(millis_of(c), t);
  EXPECT_EQ(millis_of(d), t);
  EXPECT_EQ(millis_of(e), t + 1);
}

TEST(UuidV7, CounterOverflowAdvancesTheMillisecond) {
  const std::int64_t t = now_millis() + 10;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 42;
  // Trace: the state is t with counter 2^42 - 2. last_in_ms counts up to 2^42 - 1 in t. overflowed
  // finds no room and moves to t + 1 with a fresh counter. after reads t, which is behind t + 1,
  // so it counts on. clock_caught_up reads t + 1 and also counts on.
  set_v7_state_for_testing(t, kLimit - 2);
  const Uuid last_in_ms = new_v7_at_millis(t);  // counter reaches 2^42 - 1
  const Uuid overflowed = new_v7_at_millis(t);  // no room: next millisecond, fresh counter
  const Uuid after = new_v7_at_millis(t);       // still behind: counts on in t + 1
  const Uuid clock_caught_up = new_v7_at_millis(t + 1);

  EXPECT_EQ(millis_of(last_in_ms), t);
  EXPECT_EQ(millis_of(overflowed), t + 1);
  EXPECT_EQ(millis_of(after), t + 1);
  EXPECT_EQ(millis_of(clock_caught_up), t + 1);
  EXPECT_LT(last_in_ms, overflowed);
  EXPECT_LT(overflowed, after);
  EXPECT_LT(after, clock_caught_up);

  // The counter bits of the last id in t are all ones; a fresh seed has its top bit clear.
  const auto& b = last_in_ms.bytes();
  // The 42 counter bits are the low 4 bits of byte 6 (after the version nibble), byte 7, the low 6
  // bits of byte 8 (after the variant bits) and bytes 9 to 11: 4 + 8 + 6 + 24 = 42.
  EXPECT_EQ(b[6] & 0x0F, 0x0F);
  EXPECT_EQ(b[7], 0xFF);
  EXPECT_EQ(b[8] & 0x3F, 0x3F);
  EXPECT_EQ(b[9], 0xFF);
  EXPECT_EQ(b[10], 0xFF);
  EXPECT_EQ(b[11], 0xFF);
  // Mask 0x08 in byte 6 is the highest counter bit.
  EXPECT_EQ(overflowed.bytes()[6] & 0x08, 0);
  for (const Uuid& id : {last_in_ms, overflowed, after, clock_caught_up}) {
    EXPECT_EQ(id.version(), 7u);
    EXPECT_EQ(id.variant_bits(), 0b10u);
  }
}

TEST(UuidV7, UniqueAndOrderedAcrossThreads) {
  // 8 threads mint 20,000 ids each, all through the one shared sequence.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20'000;
  std::vector<std::vector<Uuid>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&minted, t] {
      auto& mine = minted[t];
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) mine.push_back(Uuid::new_v7());
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Uuid> all;
  for (const auto& mine : minted) {
    // Within each thread every id must be strictly greater than the one before it, in call order.
    for (std::size_t i = 1; i < mine.size(); ++i) ASSERT_LT(mine[i - 1], mine[i]) << "minting order broken at " << i;
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::vector<Uuid> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, any two equal ids would be neighbours, so adjacent_find finding nothing proves
  // all 160,000 ids are distinct.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate identifier";
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(kThreads * kPerThread));

  // Each thread's ids appear in the globally sorted list in its own minting order.
  for (const auto& mine : minted) {
    std::vector<Uuid> picked;
    for (const auto& id : sorted)
      if (std::binary_search(mine.begin(), mine.end(), id)) picked.push_back(id);
    EXPECT_EQ(picked, mine);
  }

  // Sorting the text forms gives the same order as sorting the bytes.
  std::vector<std::string> texts;
  texts.reserve(sorted.size());
  // The texts are built from the unsorted list and then sorted on their own; matching the
  // byte-sorted list position by position shows that text order equals byte order.
  for (const auto& id : all) texts.push_back(id.to_string());
  std::sort(texts.begin(), texts.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(texts[i], sorted[i].to_string());
  for (const auto& id : sorted) {
    ASSERT_EQ(id.version(), 7u);
    ASSERT_EQ(id.variant_bits(), 0b10u);
  }
}

TEST(UuidV7, TypedIdsMintVersion7AndHashByBytes) {
  const auto a = TimeEntryId::new_v7();
  const auto b = TimeEntryId::new_v7();
  EXPECT_LT(a, b);
  EXPECT_EQ(a.uuid().version(), 7u);
  // The TypedId hash forwards to the Uuid hash, so ids of any tag with the same bytes hash alike.
  EXPECT_EQ(std::hash<TimeEntryId>{}(a), std::hash<Uuid>{}(a.uuid()));
  EXPECT_EQ(TimeEntryId(a.uuid()), a);
}

}  // namespace
}  // namespace qv_core
