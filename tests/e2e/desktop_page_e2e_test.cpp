// The page of the real quelvara-desktop with the real agent it starts, typed
// into through real key presses under Xvfb: what the user reads when an
// address lacks its scheme, and what the page shows once an agent that died
// under a running timer is back.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "desktop_test_fixture.hpp"

namespace qv_desktop_e2e {
namespace {

using qv_e2e::eventually;

const std::string kBadAddress =
    "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.";
const std::string kAgentDown = "The background agent isn't running. Quelvara will keep trying to reach it.";
const std::string kTimerRestored = "The agent restarted; your timer is paused. Resume to go on.";

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body of a GET, as a browser following a link would fetch it.
std::optional<std::string> fetch(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (!ok || status != 200) return std::nullopt;
  return body;
}

std::string html_unescape(std::string text) {
  for (const auto& [from, to] : std::map<std::string, std::string>{{"&amp;", "&"}, {"&quot;", "\""}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class DesktopPageE2E : public DesktopSandboxTest {
 protected:
  void TearDown() override {
    driver_.reset();
    DesktopSandboxTest::TearDown();
  }

  void open(const std::string& program = desktop_program()) {
    auto driver = WebDriver::open(*sandbox_, program);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
  }

  // Runs `body` (a function body) in the page and hands back what it returns.
  nlohmann::json page(const std::string& body) {
    auto got = driver_->execute_async("arguments[arguments.length - 1]((() => {" + body + "})());");
    return got ? *got : nlohmann::json();
  }

  bool shows(const std::string& text) { return driver_->page_text().find(text) != std::string::npos; }

  // Clicks the button labelled `label` once nothing holds it.
  bool press(const std::string& label) {
    return page("const b = [...document.querySelectorAll('button')].find((b) => b.textContent === " +
                nlohmann::json(label).dump() +
                ");"
                " if (!b || b.disabled || b.getAttribute('aria-disabled') === 'true') return false;"
                " b.click(); return true;") == true;
  }

  // Clicks into the server-address field and types into it with real key
  // presses, then Enter, as the user does.
  void type_address(const std::string& text) {
    nlohmann::json field;
    ASSERT_TRUE(eventually([&] {
      field = page("const f = document.getElementById('odoo-base-url'); if (!f || f.disabled) return null;"
                   " f.value = ''; f.dispatchEvent(new Event('input'));"
                   " const r = f.getBoundingClientRect(); return { x: r.left + 20, y: r.top + r.height / 2 };");
      return field.is_object();
    }, 30s)) << driver_->page_text();
    const auto windows = main_windows(display_->name());
    ASSERT_FALSE(windows.empty());
    auto origin = screen_rect_of(display_->name(), windows[0].id);
    ASSERT_TRUE(origin);
    const int x = origin->x + static_cast<int>(field["x"].get<double>());
    const int y = origin->y + static_cast<int>(field["y"].get<double>());
    // xdotool's "type" takes every word after it as text: Enter goes alone.
    auto typed = run_in(*sandbox_, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
                                    "1", "type", "--delay", "20", text});
    ASSERT_EQ(typed.status, 0) << typed.err;
    auto entered = run_in(*sandbox_, {"xdotool", "key", "Return"});
    ASSERT_EQ(entered.status, 0) << entered.err;
  }

  std::unique_ptr<WebDriver> driver_;
};

TEST_F(DesktopPageE2E, AnAddressTypedWithoutASchemeIsExplainedAndNothingIsStored) {
  open();
  ASSERT_TRUE(eventually([&] { return shows("Ready") && shows("Welcome back"); }, 60s)) << driver_->page_text();
  type_address("mycompany.odoo.com");
  ASSERT_TRUE(eventually([&] { return shows(kBadAddress); }, 30s)) << driver_->page_text();
  EXPECT_EQ(page("return document.getElementById('odoo-base-url').value;"), "mycompany.odoo.com");
  // The agent refused it: nothing was stored, no browser was asked for.
  EXPECT_EQ(driver_->invoke("get_odoo_config"), (nlohmann::json{{"ok", {{"base_url", nullptr}, {"api_key", nullptr}}}}));
  EXPECT_FALSE(fs::exists(sandbox_->config_dir() / "config.toml"));
}

TEST_F(DesktopPageE2E, AfterTheAgentDiedUnderARunningTimerThePageAgreesWithTheOneThatCameBack) {
  auto odoo = qv_e2e::FakeOdoo::start("fake-odoo-api-key", sandbox_->root() / "odoo");
  ASSERT_TRUE(odoo);
  const fs::path browser = install_fake_browser(*sandbox_);
  // The pair in a folder of the test's own, so that the agent can be made
  // unable to start for a while: the page then sees the agent gone for
  // certain, however soon the desktop would otherwise start it again.
  const fs::path bin = sandbox_->root() / "bin";
  fs::create_directories(bin);
  fs::copy_file(desktop_program(), bin / "quelvara-desktop");
  fs::copy_file(fs::path(desktop_program()).parent_path() / "quelvara-agentd", bin / "quelvara-agentd");
  open((bin / "quelvara-desktop").string());
  ASSERT_TRUE(eventually([&] { return shows("Ready") && shows("Welcome back"); }, 60s)) << driver_->page_text();

  // Browser sign-in against the fake server, its page approved as the user would.
  type_address(odoo->base_url());
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 30s)) << driver_->page_text();
  auto sign_in_page = fetch(lines_of(browser).at(0));
  ASSERT_TRUE(sign_in_page) << lines_of(browser).at(0);
  std::smatch approve;
  ASSERT_TRUE(std::regex_search(*sign_in_page, approve, std::regex(R"re(<a href="([^"]+)">Approve</a>)re")))
      << *sign_in_page;
  auto linked = fetch(html_unescape(approve[1].str()));
  ASSERT_TRUE(linked && linked->find("Device linked") != std::string::npos) << linked.value_or("(no answer)");
  ASSERT_TRUE(eventually([&] { return shows("Demo User") && shows("Ready"); }, 90s)) << driver_->page_text();

  // A project (with a task), and the timer started.
  ASSERT_TRUE(eventually([&] {
    return page("const s = document.getElementById('project-select');"
                " if (!s || s.disabled || s.options.length < 2) return false;"
                " s.value = '1'; s.dispatchEvent(new Event('change')); return true;") == true;
  }, 60s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    return page("const s = document.getElementById('task-select');"
                " if (!s || s.disabled || s.options.length < 3) return false;"
                " s.value = '11'; s.dispatchEvent(new Event('change')); return true;") == true;
  }, 30s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    auto active = driver_->invoke("get_active_project");
    return active.contains("ok") && active["ok"].is_object() && active["ok"]["task_id"] == 11;
  }, 30s));
  ASSERT_TRUE(eventually([&] { return press("Start"); }, 30s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    return page("return document.querySelector('.timer-hero__label').textContent === 'Tracking';") == true;
  }, 30s));

  // The agent dies and cannot be started again for now; an action fails.
  const fs::path agent = bin / "quelvara-agentd";
  const fs::path aside = bin / "quelvara-agentd.aside";
  const auto first = agents_of(*sandbox_);
  ASSERT_EQ(first.size(), 1u);
  fs::rename(agent, aside);
  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return !sandbox_->ping(); }, 30s));
  ASSERT_TRUE(press("Pause")) << driver_->page_text();
  ASSERT_TRUE(eventually([&] { return shows(kAgentDown); }, 30s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] { return shows("Reconnecting"); }, 30s)) << driver_->page_text();

  // The program is back: the desktop starts a new agent at its next attempt.
  fs::rename(aside, agent);
  pid_t revived = 0;
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : agents_of(*sandbox_)) {
      if (pid != first[0] && sandbox_->ping()) revived = pid;
    }
    return revived != 0;
  }, 120s)) << driver_->stderr_text();

  // The page agrees with it: the paused timer is said, the project the
  // select shows is the agent's, and the agent-down banner is gone.
  ASSERT_TRUE(eventually([&] { return shows(kTimerRestored); }, 60s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    auto active = driver_->invoke("get_active_project");
    return active == nlohmann::json{{"ok", {{"project_id", 1}, {"task_id", 11}}}};
  }, 30s)) << driver_->invoke("get_active_project").dump();
  ASSERT_TRUE(eventually([&] { return !shows(kAgentDown) && shows("Ready"); }, 30s)) << driver_->page_text();
  EXPECT_EQ(page("return document.getElementById('project-select').value;"), "1");
  EXPECT_EQ(page("return document.getElementById('task-select').value;"), "11");
  EXPECT_EQ(page("return document.querySelector('.timer-hero__label').textContent;"), "Paused");

  // Stop, then Start: the agent knows the project, so Start works.
  ASSERT_TRUE(eventually([&] { return press("Stop"); }, 30s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    return page("return document.querySelector('.timer-hero__label').textContent === 'Not tracking';") == true;
  }, 30s)) << driver_->page_text();
  EXPECT_FALSE(shows(kTimerRestored));
  ASSERT_TRUE(eventually([&] { return press("Start"); }, 30s)) << driver_->page_text();
  ASSERT_TRUE(eventually([&] {
    return page("return document.querySelector('.timer-hero__label').textContent === 'Tracking';") == true;
  }, 30s)) << driver_->page_text();
  EXPECT_EQ(page("return document.querySelector('.error-banner') === null;"), true) << driver_->page_text();
  EXPECT_EQ(odoo->stats().value("violations", -1), 0) << odoo->stats().dump();
}

}  // namespace
}  // namespace qv_desktop_e2e
