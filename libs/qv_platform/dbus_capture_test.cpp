#include "qv_platform/dbus_capture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"

namespace qv_platform {
namespace {

namespace fs = std::filesystem;
using qv_testing::TempDir;
using qv_testing::display::Compositor;
using qv_testing::display::Server;
using qv_testing::display::SessionBus;

// A PNG whose left half is red and right half blue.
void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      const bool left = x < w / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 255;
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr), 0);
}

class DbusCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAMS("dbus-daemon", "gdbus", "/usr/bin/python3");
    if (qv_testing::run_command({"/usr/bin/python3", "-c", "import dbusmock"}).status != 0) {
      if (qv_testing::display::in_ci()) FAIL() << "python3-dbusmock is needed and missing";
      GTEST_SKIP() << "python3-dbusmock is not installed; run scripts/install-deps";
    }
    auto bus = SessionBus::start(dir_.path());
    ASSERT_TRUE(bus);
    bus_.emplace(std::move(*bus));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "wayland-none", 1);  // no compositor behind it
    unsetenv("DISPLAY");
  }

  void start_portal(const std::string& params) {
    auto mock = bus_->mock("org.freedesktop.portal.Desktop", {"-t", QV_PORTAL_TEMPLATE, "-p", params}, dir_.path());
    ASSERT_TRUE(mock);
    mocks_.push_back(std::move(*mock));
  }

  void start_gnome_shell(const fs::path& fixture) {
    auto mock = bus_->mock("org.gnome.Shell.Screenshot",
                           {"org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot"},
                           dir_.path());
    ASSERT_TRUE(mock);
    mocks_.push_back(std::move(*mock));
    // The folder must be private to us; the fake checks before writing.
    const std::string code =
        "import os, shutil\n"
        "assert os.stat(os.path.dirname(args[2])).st_mode & 0o777 == 0o700\n"
        "shutil.copy('" + fixture.string() + "', args[2])\n"
        "ret = (True, args[2])";
    ASSERT_TRUE(bus_->call({"-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot", "-m",
                            "org.freedesktop.DBus.Mock.AddMethod", "org.gnome.Shell.Screenshot", "Screenshot", "bbs",
                            "bs", code}));
  }

  std::string portal_params(const fs::path& file, int response = 0, int delay_ms = 20) {
    return R"({"response": )" + std::to_string(response) + R"(, "uri": "file://)" + file.string() +
           R"(", "delay_ms": )" + std::to_string(delay_ms) + "}";
  }

  TempDir dir_{"qv-dbuscap"};
  std::optional<SessionBus> bus_;
  std::vector<Server> mocks_;
};

TEST_F(DbusCapture, PortalImageIsReadDecodedAndDeleted) {
  const fs::path shot = dir_ / "out.png";
  write_png(shot, 40, 30);
  start_portal(portal_params(shot));
  auto frame = make_screen_capture_probe()->capture_primary();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 40u);
  EXPECT_EQ(frame->height, 30u);
  EXPECT_EQ(frame->rgba[0], 255);
  EXPECT_EQ(frame->rgba[2], 0);
  EXPECT_EQ(frame->rgba[39 * 4 + 2], 255);
  EXPECT_FALSE(fs::exists(shot));
}

TEST_F(DbusCapture, PortalAnswersOtherThanSuccess) {
  struct Case {
    const char* what;
    int response;
    int delay_ms;
    const char* text;
  };
  const Case cases[] = {
      {"cancelled", 1, 20, "the screenshot was cancelled at the desktop portal"},
      {"other", 2, 20, "the desktop portal ended the screenshot request (code 2)"},
      {"never", 0, -1, "the desktop portal did not answer the screenshot request in time"},
  };
  for (const auto& c : cases) {
    mocks_.clear();
    start_portal(portal_params(dir_ / "unused.png", c.response, c.delay_ms));
    auto outcome = dbus::capture_with_portal(std::chrono::seconds(1));
    auto* failed = std::get_if<dbus::Failed>(&outcome);
    ASSERT_NE(failed, nullptr) << c.what;
    EXPECT_EQ(failed->text, c.text) << c.what;
  }
}

TEST_F(DbusCapture, LinksAndOtherFilesAreNeitherFollowedNorDeleted) {
  const fs::path target = dir_ / "elsewhere.png";
  write_png(target, 8, 8);
  const fs::path link = dir_ / "link.png";
  fs::create_symlink(target, link);
  const fs::path fifo = dir_ / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, const char*> cases[] = {{link, "symbolic link"}, {fifo, "not a regular file"},
                                                    {dir_ / "missing.png", "cannot open"}};
  for (const auto& [file, text] : cases) {
    mocks_.clear();
    start_portal(portal_params(file));
    auto outcome = dbus::capture_with_portal(std::chrono::seconds(5));
    auto* failed = std::get_if<dbus::Failed>(&outcome);
    ASSERT_NE(failed, nullptr) << file;
    EXPECT_NE(failed->text.find(text), std::string::npos) << failed->text;
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(fifo));
}

TEST_F(DbusCapture, GnomeShellWritesIntoAPrivateFolderThatIsRemoved) {
  const fs::path fixture = dir_ / "fixture.png";
  write_png(fixture, 24, 16);
  start_gnome_shell(fixture);
  // No portal on this bus: the capture goes on to GNOME Shell.
  auto frame = make_screen_capture_probe()->capture_primary();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 24u);
  EXPECT_EQ(frame->height, 16u);
  EXPECT_EQ(frame->rgba[0], 255);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quelvara-screenshot-")) << entry.path();
  }
}

TEST_F(DbusCapture, HungGnomeShellCallEndsAtItsLimit) {
  auto mock = bus_->mock("org.gnome.Shell.Screenshot",
                         {"org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot"},
                         dir_.path());
  ASSERT_TRUE(mock);
  ASSERT_TRUE(bus_->call({"-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot", "-m",
                          "org.freedesktop.DBus.Mock.AddMethod", "org.gnome.Shell.Screenshot", "Screenshot", "bbs",
                          "bs", "import time\ntime.sleep(4)\nret = (False, '')"}));
  auto outcome = dbus::capture_with_gnome_shell(std::chrono::seconds(1));
  auto* failed = std::get_if<dbus::Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text.rfind("GNOME Shell's Screenshot call failed: ", 0), 0u) << failed->text;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quelvara-screenshot-")) << entry.path();
  }
}

TEST_F(DbusCapture, AStopEndsACaptureThatNeverAnswersAtOnce) {
  using Clock = std::chrono::steady_clock;
  auto stop_after = [](const std::shared_ptr<Cancellation>& stop) {
    return std::thread([stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop->cancel();
    });
  };
  // A portal that takes the request and never answers it.
  start_portal(portal_params(dir_ / "unused.png", 0, -1));
  {
    auto stop = std::make_shared<Cancellation>();
    auto stopper = stop_after(stop);
    const auto started = Clock::now();
    auto outcome = dbus::capture_with_portal(std::chrono::seconds(60), stop.get());
    stopper.join();
    auto* failed = std::get_if<dbus::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "the screen capture was cancelled");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
  // The whole capture as the agent makes it: the stop ends it, and no
  // further path is tried.
  {
    auto stop = std::make_shared<Cancellation>();
    SessionScreenCapture probe(CaptureLimits{}, stop);
    auto stopper = stop_after(stop);
    const auto started = Clock::now();
    auto frame = probe.capture_primary();
    stopper.join();
    ASSERT_FALSE(frame);
    EXPECT_NE(frame.error().message.find("the screen capture was cancelled"), std::string::npos)
        << frame.error().message;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
  // A GNOME Shell call that hangs.
  auto mock = bus_->mock("org.gnome.Shell.Screenshot",
                         {"org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot"},
                         dir_.path());
  ASSERT_TRUE(mock);
  ASSERT_TRUE(bus_->call({"-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot", "-m",
                          "org.freedesktop.DBus.Mock.AddMethod", "org.gnome.Shell.Screenshot", "Screenshot", "bbs",
                          "bs", "import time\ntime.sleep(30)\nret = (False, '')"}));
  auto stop = std::make_shared<Cancellation>();
  auto stopper = stop_after(stop);
  const auto started = Clock::now();
  auto outcome = dbus::capture_with_gnome_shell(std::chrono::seconds(60), stop.get());
  stopper.join();
  auto* failed = std::get_if<dbus::Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, "the screen capture was cancelled");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(DbusCapture, PortalImageIsCroppedToTheFirstWaylandOutput) {
  QV_REQUIRE_PROGRAMS("weston");
  auto weston = Compositor::weston(dir_.path());  // one 320x240 output at 0,0, no screen copy
  ASSERT_TRUE(weston);
  setenv("XDG_RUNTIME_DIR", weston->runtime_dir().c_str(), 1);
  setenv("WAYLAND_DISPLAY", weston->socket().c_str(), 1);
  const fs::path shot = dir_ / "wide.png";
  write_png(shot, 640, 240);  // as if a second output sat to the right
  start_portal(portal_params(shot));
  auto frame = make_screen_capture_probe()->capture_primary();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  for (std::size_t i = 0; i < frame->rgba.size(); i += 4) ASSERT_EQ(frame->rgba[i], 255) << i;  // all red
}

}  // namespace
}  // namespace qv_platform
