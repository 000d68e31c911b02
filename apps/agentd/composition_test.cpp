// The composition as a whole runs in the end-to-end tests (tests/e2e), as the
// real program; here only its pure decision, the choice of sync transport,
// and what it says when the IPC server fails.
#include "composition.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qv_testing/testing.hpp"

namespace qv_agentd::composition {
namespace {

using qv_core::log::Level;
using qv_testing::InMemorySecretStore;
using qv_testing::run_sync;

EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

qv_platform::config::LoadedConfig loaded_from(std::string_view toml) {
  auto layer = qv_core::config::parse_toml_text(toml, "config.toml");
  EXPECT_TRUE(layer);
  return qv_platform::config::LoadedConfig{qv_core::config::LayeredConfig::with_file_layer(std::move(*layer)), false};
}

qv_platform::config::LoadedConfig ignored_file() { return qv_platform::config::LoadedConfig{{}, true}; }

std::string key_text(const TransportChoice& c) { return c.api_key ? std::string(c.api_key->reveal()) : "<none>"; }

TEST(ChooseTransport, EnvironmentWinsWhenUsable) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    const char* file;
    std::optional<std::string> stored_key;
    std::optional<std::string> base_url;
    const char* api_key;
  };
  const Row rows[] = {
      {"both from the environment", {{kBaseUrlVariable, "http://env"}, {kApiKeyVariable, "env-key"}},
       "[odoo]\nbase_url = \"http://file\"\n", "store-key", "http://env", "env-key"},
      {"stored values", {}, "[odoo]\nbase_url = \"http://file\"\n", "store-key", "http://file", "store-key"},
      {"empty variables count as unset", {{kBaseUrlVariable, ""}, {kApiKeyVariable, ""}},
       "[odoo]\nbase_url = \"http://file\"\n", "store-key", "http://file", "store-key"},
      {"invalid UTF-8 counts as unset", {{kBaseUrlVariable, "http://\xff"}}, "[odoo]\nbase_url = \"http://file\"\n",
       "store-key", "http://file", "store-key"},
      {"taken unchanged, not trimmed", {{kBaseUrlVariable, " http://env/ "}}, "", "store-key", " http://env/ ",
       "store-key"},
      {"only the URL known", {{kBaseUrlVariable, "http://env"}}, "", std::nullopt, "http://env", "<none>"},
      {"legacy key in the file", {}, "[odoo]\nbase_url = \"http://file\"\napi_key = \"file-key\"\n", std::nullopt,
       "http://file", "file-key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InMemorySecretStore store;
    if (row.stored_key) store.put("odoo.api_key", *row.stored_key);
    const auto choice = run_sync(choose_transport(env_of(row.env), loaded_from(row.file), store));
    EXPECT_EQ(choice.base_url, row.base_url);
    EXPECT_EQ(key_text(choice), row.api_key);
    EXPECT_EQ(choice.use_odoo(), row.base_url.has_value() && std::string(row.api_key) != "<none>");
    EXPECT_FALSE(choice.settings_unknown);
  }
}

TEST(ChooseTransport, TheStoreIsNotAskedWhenTheEnvironmentGivesTheKey) {
  InMemorySecretStore store;
  store.fail_get = true;  // would mark the settings unknown if it were read
  const auto choice = run_sync(choose_transport(env_of({{kApiKeyVariable, "env-key"}}), loaded_from(""), store));
  EXPECT_TRUE(store.fail_get.load());
  EXPECT_FALSE(choice.settings_unknown);
  EXPECT_FALSE(choice.use_odoo());
}

// A file or a key that could not be read may hide a configured server: the
// mock transport must not swallow the queued events then.
TEST(ChooseTransport, UnknownSettingsAreReported) {
  {
    InMemorySecretStore store;
    const auto choice = run_sync(choose_transport(env_of({}), ignored_file(), store));
    EXPECT_FALSE(choice.use_odoo());
    EXPECT_EQ(choice.settings_unknown, kConfigUnreadable);
  }
  {
    InMemorySecretStore store;
    store.put("odoo.api_key", "store-key");
    store.fail_get = true;
    const auto choice =
        run_sync(choose_transport(env_of({}), loaded_from("[odoo]\nbase_url = \"http://file\"\n"), store));
    EXPECT_FALSE(choice.use_odoo());
    EXPECT_EQ(choice.settings_unknown, kApiKeyUnreadable);
  }
  {
    // The environment gives everything: the file does not matter.
    InMemorySecretStore store;
    const auto choice = run_sync(choose_transport(
        env_of({{kBaseUrlVariable, "http://env"}, {kApiKeyVariable, "env-key"}}), ignored_file(), store));
    EXPECT_TRUE(choice.use_odoo());
  }
  {
    // No file at all is a fresh installation, not an unknown setting.
    InMemorySecretStore store;
    const auto choice = run_sync(choose_transport(env_of({}), loaded_from(""), store));
    EXPECT_FALSE(choice.settings_unknown);
  }
}

// The server ends by itself only on the stop. Any other end leaves the
// agent answering nobody, which must not pass without a word.
TEST(RunIpcServer, AnEndOtherThanTheStopIsLoggedAtError) {
  qv_testing::LogCapture logs;
  auto stopped = []() -> qv_core::Task<void> { co_return; };
  run_sync(run_ipc_server(stopped()));
  EXPECT_TRUE(logs.lines().empty());

  auto failed = []() -> qv_core::Task<void> {
    throw std::runtime_error("out of file descriptors");
    co_return;
  };
  run_sync(run_ipc_server(failed()));
  const auto lines = logs.find("IPC server stopped unexpectedly", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_agentd::composition");
  EXPECT_EQ(lines[0].fields.at("error"), "out of file descriptors");
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
// The run loop stops on a signal, and equally when the server ended first:
// with its socket file gone another agent could start beside this one.
TEST(WaitForStop, AStopRequestOrAServerThatEndedFirstEndsTheWait) {
  boost::asio::io_context io;
  {
    signal_watch::StopChannel stop_requested(io, 1);
    ServerEndedChannel ended(io, 1);
    auto cause = std::make_shared<std::optional<StopCause>>();
    boost::asio::co_spawn(io, wait_for_stop(stop_requested, ended),
                          [cause](std::exception_ptr, StopCause c) { *cause = c; });
    io.poll();
    EXPECT_FALSE(cause->has_value());
    ASSERT_TRUE(stop_requested.try_send(boost::system::error_code{}));
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(*cause, StopCause::Signal);
  }
  io.restart();
  {
    signal_watch::StopChannel stop_requested(io, 1);
    ServerEndedChannel ended(io, 1);
    // Ended before anybody waited: the word is kept.
    ASSERT_TRUE(ended.try_send(boost::system::error_code{}));
    auto cause = std::make_shared<std::optional<StopCause>>();
    boost::asio::co_spawn(io, wait_for_stop(stop_requested, ended),
                          [cause](std::exception_ptr, StopCause c) { *cause = c; });
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(*cause, StopCause::ServerEnded);
  }
}

}  // namespace qv_agentd::composition
