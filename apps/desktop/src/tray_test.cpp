/*
 * Checks tray::choose against every menu id and some near misses, and checks the layout of kMenu.
 * Also checks the fallback of open_my_dashboard, using FakeHost objects whose answer to every
 * request is fixed.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

#include "fake_host_test_support.hpp"
#include "qv_testing/testing.hpp"

namespace quelvara_desktop_lib::tray {
namespace {

using namespace qv_ipc::protocol;

TEST(TrayMenu, EveryEntryDoesWhatItsLabelSays) {
  struct Case {
    std::string_view id;
    Action action;
    std::optional<IpcRequest> request;
  };
  // The ids with changed case, with a trailing space, and the empty id must all give None, which
  // shows the comparison is exact.
  const Case cases[] = {
      {"dashboard", Action::RaiseWindow, std::nullopt},
      {"my_dashboard", Action::OpenMyDashboard, std::nullopt},
      {"settings", Action::RaiseWindow, std::nullopt},
      {"start_tracking", Action::SendRequest, request::StartTracking{}},
      {"pause_tracking", Action::SendRequest, request::PauseTracking{}},
      {"resume_tracking", Action::SendRequest, request::ResumeTracking{}},
      {"stop_tracking", Action::SendRequest, request::StopTracking{}},
      {"quit", Action::Quit, std::nullopt},
      {"Quit", Action::None, std::nullopt},
      {"quit ", Action::None, std::nullopt},
      {"", Action::None, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const Choice got = choose(c.id);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.request, c.request);
  }
  // Every item of the menu has an action; the separators sit at 4 and 9.
  for (std::size_t i = 0; i < kMenu.size(); ++i) {
    // Indices count from zero, so 3 and 8 are the fourth and ninth entries.
    EXPECT_EQ(kMenu[i].separator(), i == 3 || i == 8);
    if (!kMenu[i].separator()) {
      // Every non-separator entry must map to some action, so a menu id added without a matching
      // case in choose fails here.
      EXPECT_NE(choose(kMenu[i].id).action, Action::None) << kMenu[i].id;
    }
  }
  EXPECT_EQ(kMenu.back().label, "Exit");
}

TEST(TrayMenu, MyDashboardRaisesTheWindowWhenTheBrowserCannotBeReached) {
  auto refused = std::make_shared<testing::FakeHost>(
      [](const IpcRequest&) { return ipc_client::CallResult(response::Error{"no Odoo server configured"}); });
  qv_testing::run_sync(open_my_dashboard(refused));
  EXPECT_EQ(refused->raised, 1);
  EXPECT_TRUE(refused->opened.empty());

  auto fine = std::make_shared<testing::FakeHost>(
      [](const IpcRequest&) { return ipc_client::CallResult(response::DashboardLink{"https://odoo.test/my"}); });
  qv_testing::run_sync(open_my_dashboard(fine));
  EXPECT_EQ(fine->raised, 0);
  EXPECT_EQ(fine->opened, std::vector<std::string>{"https://odoo.test/my"});
}

}  // namespace
}  // namespace quelvara_desktop_lib::tray
