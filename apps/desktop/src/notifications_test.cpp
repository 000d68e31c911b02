/*
 * Tests notifications::show against a notification server run in this process on a private
 * dbus-daemon. SetUp starts the bus in a temporary directory and opens two connections to it, one
 * for the client and one for the service. serve() registers an object at the standard path and
 * claims the well-known name; from then on every Notify is printed into calls_ and answered with
 * id 1, or with a D-Bus error when a refusal is set. show_and_wait pumps the default main context
 * until the callback has fired.
 */
#include "notifications.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_testing/display_servers.hpp"
#include "qv_testing/process.hpp"

namespace quelvara_desktop_lib::notifications {
namespace {

using qv_testing::TempDir;
using qv_testing::display::SessionBus;

// Introspection data for the one method served; its argument types must match the signature show
// sends, or GDBus rejects the call before the handler runs.
constexpr const char* kServiceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
  </interface>
</node>)";

// A notification server on a private bus, in this process: it records each
// Notify call's arguments and answers with an id, or refuses when told to.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAMS("dbus-daemon");
    auto bus = SessionBus::start(dir_.path());
    ASSERT_TRUE(bus);
    bus_.emplace(std::move(*bus));
    // Client and service are separate connections, so each Notify travels through the daemon to
    // another peer.
    client_ = connect();
    service_ = connect();
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(service_, nullptr);
  }

  void TearDown() override {
    // The object is unregistered before its connection closes; registration_ stays 0 in tests that
    // never call serve().
    if (registration_ != 0) g_dbus_connection_unregister_object(service_, registration_);
    for (GDBusConnection* c : {client_, service_}) {
      if (c != nullptr) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
    }
    // info_ holds the interface data the registration used, so it is released only after the
    // connection is gone.
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
  }

  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  void serve(std::optional<std::string> refusal = std::nullopt) {
    refusal_ = std::move(refusal);
    info_ = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
    ASSERT_NE(info_, nullptr);
    // A captureless lambda converts to the plain function pointer the vtable needs; the fixture
    // comes back through the user data, which is this.
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* test = static_cast<Notifications*>(self);
          // Printing with type annotations yields the exact text the tests compare, such as uint32
          // 0 and @as [].
          gchar* printed = g_variant_print(parameters, TRUE);
          test->calls_.emplace_back(printed);
          g_free(printed);
          if (test->refusal_) {
            // The client then sees a D-Bus error whose message is the refusal text, which show
            // passes on as the rejection.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       test->refusal_->c_str());
          } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          }
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is claimed, so no call can reach the path while
    // nothing is there.
    registration_ = g_dbus_connection_register_object(service_, "/org/freedesktop/Notifications",
                                                      info_->interfaces[0], &vtable, this, nullptr, nullptr);
    ASSERT_NE(registration_, 0u);
    // Flag 4 tells the daemon not to queue the request; a reply of 1 means this connection became
    // the primary owner.
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    ASSERT_EQ(reply, 1u) << "the name has another owner";
  }

  // Shows one notification through `bus` and runs the main loop until the
  // outcome arrives (the call itself gives up after 5 s).
  Shown show_and_wait(GDBusConnection* bus, std::string_view title, std::string_view body) {
    std::optional<Shown> outcome;
    show(bus, "Quelvara Stintdesk", title, body, [&](Shown shown) { outcome = std::move(shown); });
    while (!outcome) g_main_context_iteration(nullptr, TRUE);
    return *outcome;
  }

  // Declared before bus_, so it is destroyed after it: the bus, which lives in this directory,
  // stops first.
  TempDir dir_{"qv-notify"};
  std::optional<SessionBus> bus_;
  GDBusConnection* client_ = nullptr;
  GDBusConnection* service_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::optional<std::string> refusal_;
  std::vector<std::string> calls_;
};

TEST_F(Notifications, OneNotificationWithTheAppsNameAndNothingElse) {
  serve();
  auto shown = show_and_wait(client_, "Quelvara Stintdesk", "Screenshot captured \xE2\x98\x83");
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(calls_.size(), 1u);
  // No replaced id, icon, actions or hints; the server's own display time.
  EXPECT_EQ(calls_[0],
            "('Quelvara Stintdesk', uint32 0, '', 'Quelvara Stintdesk', 'Screenshot captured \xE2\x98\x83', "
            "@as [], @a{sv} {}, -1)");

  // Bytes that are not UTF-8 cannot make the message invalid.
  ASSERT_TRUE(show_and_wait(client_, "bad \xFF", "fine"));
  ASSERT_EQ(calls_.size(), 2u);
  // The byte that is not UTF-8 reaches the server replaced by what g_utf8_make_valid substitutes.
  EXPECT_NE(calls_[1].find("'bad \xEF\xBF\xBD'"), std::string::npos) << calls_[1];
}

TEST_F(Notifications, ARefusalOrAMissingServerIsTheRejection) {
  // Nobody owns the name yet.
  auto absent = show_and_wait(client_, "t", "b");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("org.freedesktop.Notifications"), std::string::npos) << absent.error();

  serve("too many notifications");
  auto refused = show_and_wait(client_, "t", "b");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too many notifications"), std::string::npos) << refused.error();

  // A null bus fails at once with the fixed kNoBus text.
  auto no_bus = show_and_wait(nullptr, "t", "b");
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error(), kNoBus);
}

}  // namespace
}  // namespace quelvara_desktop_lib::notifications
