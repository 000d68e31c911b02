// OsSecretStore against a real gnome-keyring on a private D-Bus session bus.
//
// libsecret keeps its first session-bus connection for the life of the
// process, so every test here needs a process of its own (ctest runs each
// test case separately). Run as one binary, a test that finds the process
// already bound to another bus runs itself again in a child process.

#include "qv_security/secret_store.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "qv_security/base64.hpp"
#include "qv_testing/keyring.hpp"
#include "qv_testing/testing.hpp"

namespace qv_security::secret_store {
namespace {

using qv_core::CoreError;
using qv_core::SecretBytes;
using ::testing::HasSubstr;
using ::testing::Not;

SecretBytes secret(std::string_view s) {
  return SecretBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string as_text(const SecretBytes& b) { return {b.reveal().begin(), b.reveal().end()}; }

// The bus this process's libsecret connection belongs to, once one was made.
std::string& bound_bus() {
  static std::string bus;
  return bus;
}

// Runs the current test alone in a child process (same binary).
qv_testing::CommandResult rerun_alone() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return qv_testing::run_command({self, filter}, {{"QV_SECRET_TEST_CHILD", "1"}});
}

// The common part: binding this process to the test's bus, the pool and the
// store under test.
class BusTest : public ::testing::Test {
 protected:
  // Binds this process to the test's bus. When the process already belongs
  // to another bus, the test runs in a child process instead: then the child's
  // outcome is this test's, and the body here is skipped.
  void bind(const std::string& address) {
    if (!bound_bus().empty() && bound_bus() != address) {
      auto child = rerun_alone();
      if (child.status != 0) FAIL() << "in a process of its own:\n" << child.out << child.err;
      GTEST_SKIP() << "passed in a process of its own";
    }
    bound_bus() = address;
  }

  template <typename T>
  T run(qv_core::Task<T> task) {
    return qv_testing::run_sync(std::move(task));
  }

  std::vector<std::pair<std::string, std::string>> attrs(const std::string& name) const {
    return {{"service", std::string(kDefaultService)}, {"username", name}};
  }

  boost::asio::thread_pool pool_{2};
  OsSecretStore store_{pool_};
};

// Each test gets a keyring of its own.
class SecretStoreTest : public BusTest {
 protected:
  void SetUp() override {
    auto k = qv_testing::PrivateKeyring::start();
    ASSERT_TRUE(k) << k.error();
    keyring_ = std::move(*k);
    bind(keyring_->bus_address());
    if (HasFatalFailure() || IsSkipped()) return;
    keyring_->use_in_this_process();
  }
  // The one item of the entry carries the two attributes and nothing we added.
  // gnome-keyring itself may report "xdg:schema" with the generic schema for
  // an item stored without one (it derives it from its own item type).
  void expect_only_our_two_attributes(const std::string& name) {
    auto items = keyring_->item_attributes(attrs(name));
    ASSERT_EQ(items.size(), 1u);
    auto& item = items[0];
    if (auto it = item.find("xdg:schema"); it != item.end()) {
      EXPECT_EQ(it->second, "org.freedesktop.Secret.Generic");
      item.erase(it);
    }
    const std::map<std::string, std::string> two{{"service", kDefaultService}, {"username", name}};
    EXPECT_EQ(item, two);
  }
  std::unique_ptr<qv_testing::PrivateKeyring> keyring_;
};

// A session bus on which no Secret Service exists or can be activated.
class NoSecretServiceTest : public BusTest {
 protected:
  void SetUp() override {
    auto b = qv_testing::PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
    bind(bus_->address());
    if (HasFatalFailure() || IsSkipped()) return;
    bus_->use_in_this_process();
  }
  std::unique_ptr<qv_testing::PrivateBus> bus_;
};

TEST_F(SecretStoreTest, MissingEntryIsNoValueAndRemovingItSucceeds) {
  auto got = run(store_.get("never-set"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(run(store_.remove("never-set")));
}

TEST_F(SecretStoreTest, SetStoresPaddedBase64UnderExactlyTwoAttributesAndReplaces) {
  EXPECT_EQ(store_.service(), "com.quelvara.stintdesk");
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i * 5);
  auto first_set = run(store_.set("local-storage-key", SecretBytes(key)));
  ASSERT_TRUE(first_set) << first_set.error().display();

  auto stored = keyring_->secrets_of(attrs("local-storage-key"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size(), 44u);
  EXPECT_EQ(stored[0], base64::encode(key).reveal());
  expect_only_our_two_attributes("local-storage-key");

  auto got = run(store_.get("local-storage-key"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->reveal(), key);

  // Storing again replaces the one item instead of adding a second.
  ASSERT_TRUE(run(store_.set("local-storage-key", secret("second value"))));
  EXPECT_EQ(keyring_->secrets_of(attrs("local-storage-key")).size(), 1u);
  expect_only_our_two_attributes("local-storage-key");
  EXPECT_EQ(as_text(**run(store_.get("local-storage-key"))), "second value");

  // Other names and services are separate entries.
  ASSERT_TRUE(run(store_.set("odoo.api_key", secret("k-123"))));
  OsSecretStore other_service(pool_, "com.quelvara.other");
  EXPECT_EQ(*run(other_service.get("odoo.api_key")), std::nullopt);
  EXPECT_EQ(as_text(**run(store_.get("local-storage-key"))), "second value");

  ASSERT_TRUE(run(store_.remove("local-storage-key")));
  EXPECT_EQ(*run(store_.get("local-storage-key")), std::nullopt);
  EXPECT_EQ(as_text(**run(store_.get("odoo.api_key"))), "k-123");
}

TEST_F(SecretStoreTest, EmptyValueRoundTrips) {
  ASSERT_TRUE(run(store_.set("empty", SecretBytes())));
  auto got = run(store_.get("empty"));
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().display());
  EXPECT_TRUE((*got)->empty());
}

TEST_F(SecretStoreTest, CorruptEntriesAreSerializationErrorsThatQuoteNothing) {
  const std::vector<std::pair<std::string, std::string>> planted{
      {"short", "abc"},
      {"line-break", "Zm9v\n"},
      {"missing-pad", "Zm9vYg="},
      {"no-pad",
       "c2VjcmV0"
       "IQ"},
      {"trailing-bits", "Zh=="},
      {"bad-char", "Zm9*"},
  };
  for (const auto& [name, text] : planted) {
    ASSERT_TRUE(keyring_->plant(attrs(name), text)) << name;
    auto got = run(store_.get(name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Serialization) << name;
    EXPECT_THAT(got.error().display(), ::testing::StartsWith("serialization error: corrupt secret store entry: "))
        << name;
    EXPECT_THAT(got.error().display(), Not(HasSubstr(text.substr(0, 3)))) << name;
  }
  // Nothing was rewritten by the failed reads.
  EXPECT_EQ(keyring_->secrets_of(attrs("short")), std::vector<std::string>{"abc"});

  // A secret that is not UTF-8 text is a store failure.
  ASSERT_TRUE(keyring_->plant(attrs("binary"), "\xff\xfe"));
  auto got = run(store_.get("binary"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::dependency_unavailable("os secret store", "Password data is not valid UTF-8"));
}

TEST_F(SecretStoreTest, LockedItemIsAFailureNeverMissing) {
  ASSERT_TRUE(run(store_.set("local-storage-key", secret("0123456789abcdef0123456789abcdef"))));
  ASSERT_TRUE(keyring_->lock_default_collection());

  // With no prompter reachable the unlock is refused at once.
  auto got = run(store_.get("local-storage-key"));
  ASSERT_FALSE(got) << "a locked entry must not read as " << (got && *got ? "a value" : "missing");
  EXPECT_EQ(got.error().kind(), CoreError::Kind::DependencyUnavailable);
  EXPECT_EQ(got.error().name(), "os secret store");
  EXPECT_THAT(got.error().text(), HasSubstr("locked"));

  auto set = run(store_.set("other", secret("x")));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().name(), "os secret store");

  // An entry that truly does not exist is still told apart.
  auto missing = run(store_.get("never-set"));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(NoSecretServiceTest, EveryCallFailsWithTheFixedTextForTheRestOfTheProcess) {
  const CoreError expected = CoreError::dependency_unavailable("os secret store", kNoStoreReason);
  EXPECT_EQ(expected.display(),
            "dependency 'os secret store' unavailable: No default store has been set, so cannot search or create "
            "entries");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = run(store_.get("local-storage-key"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected);
    auto set = run(store_.set("local-storage-key", secret("x")));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), expected);
    auto removed = run(store_.remove("local-storage-key"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), expected);
  }
}

TEST_F(SecretStoreTest, ConcurrentCallsFromManyCoroutinesAreEachCorrect) {
  constexpr int kTasks = 12;
  boost::asio::io_context io(4);
  std::atomic<int> ok{0};
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> qv_core::Task<void> {
          const std::string name = "entry-" + std::to_string(i);
          const std::string value = "value " + std::to_string(i * i);
          for (int round = 0; round < 3; ++round) {
            if (!co_await store_.set(name, secret(value + std::to_string(round)))) co_return;
            auto got = co_await store_.get(name);
            if (!got || !*got || as_text(**got) != value + std::to_string(round)) co_return;
          }
          ok.fetch_add(1);
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kTasks);
}

}  // namespace
}  // namespace qv_security::secret_store
