/*
 * Tests load_or_create against an in-memory secret store while capturing the log. A first start
 * mints a 32-byte key, stores it under kEntryName and logs one Info line; a later start loads the
 * same bytes and logs one Debug line. The fatal cases leave the store as they found it: a missing
 * key while sealed rows exist, an entry of the wrong length, and a store that cannot be read or
 * written.
 */
#include "storage_key.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qv_testing/testing.hpp"

namespace qv_agentd::storage_key {
namespace {

using qv_core::log::Level;
using qv_testing::InMemorySecretStore;
using qv_testing::LogCapture;
using qv_testing::run_sync;

// The Info message written on a mint; counting it tells a mint apart from a load.
constexpr const char* kGenerated =
    "generated a new local storage encryption key and stored it in the OS credential store";

// Copies the revealed bytes into a string, so they can be compared with a store entry and searched
// for in the captured log text.
std::string bytes_text(const qv_core::SecretBytes& b) { return std::string(b.reveal().begin(), b.reveal().end()); }

TEST(StorageKey, FirstStartMintsAndStoresTheKeyThenLoadsTheSameOne) {
  InMemorySecretStore store;
  LogCapture logs;
  auto first = run_sync(load_or_create(store));
  ASSERT_TRUE(first) << first.error().display();
  auto stored = store.peek(kEntryName);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 32u);
  const auto minted = (*first)->bytes();
  EXPECT_EQ(bytes_text(*stored), std::string(minted.begin(), minted.end()));
  EXPECT_EQ(logs.find(kGenerated, Level::Info).size(), 1u);

  auto second = run_sync(load_or_create(store));
  ASSERT_TRUE(second);
  const auto loaded = (*second)->bytes();
  // The second call must return the very bytes the first one minted, now read back from the store
  // entry.
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), minted.begin()));
  EXPECT_EQ(logs.find(kGenerated).size(), 1u) << "the second start must not mint again";
  EXPECT_EQ(logs.find("local storage key loaded from the OS credential store", Level::Debug).size(), 1u);
  // The key's bytes never reach the log.
  EXPECT_FALSE(logs.contains_text(bytes_text(*stored)));
}

// With sealed rows in the database a missing entry is a lost key, not a
// first start: nothing is minted or stored. With a key present the rows
// change nothing.
TEST(StorageKey, AMissingKeyWithSealedRowsIsFatalAndNothingIsMinted) {
  InMemorySecretStore store;
  LogCapture logs;
  // The second argument says the database already holds sealed rows.
  auto key = run_sync(load_or_create(store, true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "dependency 'storage encryption' unavailable: " + missing_key_reason());
  EXPECT_TRUE(missing_key_reason().starts_with(
      "the storage key is missing from the keyring, but the database holds sealed data"));
  EXPECT_FALSE(store.peek(kEntryName));
  EXPECT_TRUE(logs.find(kGenerated).empty());

  // A first start without sealed rows mints the key. After that, the same call with true loads the
  // key instead of failing.
  ASSERT_TRUE(run_sync(load_or_create(store, false)));
  auto again = run_sync(load_or_create(store, true));
  ASSERT_TRUE(again) << "an existing key opens the sealed rows";
}

TEST(StorageKey, WrongLengthIsFatalAndTheEntryIsLeftAlone) {
  // Zero, half, one short, one over and double the key length are all refused.
  for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    InMemorySecretStore store;
    const std::string planted(length, 'k');
    store.put(kEntryName, planted);
    auto key = run_sync(load_or_create(store));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), qv_core::CoreError::Kind::DependencyUnavailable);
    EXPECT_EQ(key.error().display(),
              "dependency 'storage encryption' unavailable: the OS credential store holds " + std::to_string(length) +
                  " bytes under 'local-storage-key', but a key is 32. Refusing to continue: something else wrote "
                  "that entry, and overwriting it would make every already-encrypted row unreadable.");
    // The planted entry survives byte for byte.
    ASSERT_TRUE(store.peek(kEntryName));
    EXPECT_EQ(bytes_text(*store.peek(kEntryName)), planted);
  }
}

TEST(StorageKey, StoreFailuresAreFatal) {
  InMemorySecretStore unreadable;
  unreadable.fail_get = true;
  auto read = run_sync(load_or_create(unreadable));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), qv_core::CoreError::Kind::DependencyUnavailable);
  EXPECT_FALSE(unreadable.peek(kEntryName)) << "nothing is minted when the store cannot be read";

  InMemorySecretStore unwritable;
  unwritable.fail_set = true;
  LogCapture logs;
  auto written = run_sync(load_or_create(unwritable));
  ASSERT_FALSE(written);
  EXPECT_FALSE(unwritable.peek(kEntryName));
  // The mint message is not logged when the write fails.
  EXPECT_EQ(logs.count(kGenerated), 0u);
}

}  // namespace
}  // namespace qv_agentd::storage_key
