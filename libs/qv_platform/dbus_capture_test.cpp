#include "qv_platform/dbus_capture.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/images.hpp"
#include "qv_testing/png_file.hpp"

namespace qv_platform {
namespace {

namespace fs = std::filesystem;
using qv_testing::TempDir;
using qv_testing::display::Compositor;
using qv_testing::display::Server;
using qv_testing::display::SessionBus;

// A PNG whose left half is red and right half blue.
void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  const auto px = qv_testing::images::painted(w, h, [&](std::uint32_t x, std::uint32_t) {
    const bool left = x < w / 2;
    return qv_testing::images::lit(left, false, !left);
  });
  ASSERT_TRUE(qv_testing::images::write_png(path, w, h, px));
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
    set_env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    set_env("XDG_RUNTIME_DIR", dir_.path());
    set_env("XDG_SESSION_TYPE", "wayland");
    set_env("WAYLAND_DISPLAY", "wayland-none");  // no compositor behind it
    set_env("DISPLAY", std::nullopt);
    // The folders a portal writes its image in: the temporary folder and
    // ~/Pictures (no user-dirs.dirs).
    fs::create_directories(tmp_);
    fs::create_directories(pictures_);
    set_env("TMPDIR", tmp_);
    set_env("HOME", dir_ / "home");
    set_env("XDG_CONFIG_HOME", std::nullopt);
  }

  // Set (or removed) until the test ends; then as before it.
  void set_env(const std::string& name, const std::optional<std::string>& value) { env_.emplace_back(name, value); }

  void start_portal(const std::string& params) {
    auto mock = bus_->mock("org.freedesktop.portal.Desktop", {"-t", QV_PORTAL_TEMPLATE, "-p", params}, dir_.path());
    ASSERT_TRUE(mock);
    mocks_.push_back(std::move(*mock));
  }

  // A GNOME Shell whose Screenshot method runs `code` (Python: `args` in,
  // `ret` out).
  void start_gnome_shell_running(const std::string& code) {
    auto mock = bus_->mock("org.gnome.Shell.Screenshot",
                           {"org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot"},
                           dir_.path());
    ASSERT_TRUE(mock);
    mocks_.push_back(std::move(*mock));
    ASSERT_TRUE(bus_->call({"-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot", "-m",
                            "org.freedesktop.DBus.Mock.AddMethod", "org.gnome.Shell.Screenshot", "Screenshot", "bbs",
                            "bs", code}));
  }

  void start_gnome_shell(const fs::path& fixture) {
    // The folder must be private to us; the fake checks before writing.
    start_gnome_shell_running("import os, shutil\n"
                              "assert os.stat(os.path.dirname(args[2])).st_mode & 0o777 == 0o700\n"
                              "shutil.copy('" + fixture.string() + "', args[2])\n"
                              "ret = (True, args[2])");
  }

  // copy_from: a file the portal copies to `file` as it answers.
  std::string portal_params(const fs::path& file, int response = 0, int delay_ms = 20,
                            const fs::path& copy_from = {}) {
    return R"({"response": )" + std::to_string(response) + R"(, "uri": "file://)" + file.string() +
           R"(", "delay_ms": )" + std::to_string(delay_ms) + R"(, "copy_from": ")" + copy_from.string() + "\"}";
  }

  TempDir dir_{"qv-dbuscap"};
  fs::path tmp_ = dir_ / "tmp";
  fs::path pictures_ = dir_ / "home" / "Pictures";
  std::optional<SessionBus> bus_;
  std::deque<qv_testing::ScopedEnv> env_;
  std::vector<Server> mocks_;
};

TEST_F(DbusCapture, PortalImageIsReadDecodedAndDeleted) {
  const fs::path fixture = dir_ / "fixture.png";
  write_png(fixture, 40, 30);
  const fs::path shot = tmp_ / "out.png";
  start_portal(portal_params(shot, 0, 20, fixture));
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

// Whoever owns the portal's name on the bus names the file: whatever it
// names that was not made for this capture is neither read nor removed.
TEST_F(DbusCapture, PortalResultsThatAreNotOursAreNeitherReadNorRemoved) {
  // Made first: by the time its case comes it is older than its request.
  const fs::path old = pictures_ / "Screenshot from last week.png";
  write_png(old, 8, 8);
  const auto old_made = std::chrono::steady_clock::now();

  const fs::path target = dir_ / "home" / "notes.png";
  write_png(target, 8, 8);
  const fs::path link = pictures_ / "link.png";
  fs::create_symlink(target, link);
  const fs::path fifo = tmp_ / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path outside = dir_ / "home" / "Documents" / "shot.png";
  fs::create_directories(outside.parent_path());
  write_png(outside, 8, 8);
  const fs::path second_name = tmp_ / "second-name.png";
  fs::create_hard_link(target, second_name);
  const fs::path linked_folder = pictures_ / "linked";
  fs::create_directory_symlink(dir_ / "home" / "Documents", linked_folder);
  const fs::path foreign = tmp_ / "foreign.png";
  write_png(foreign, 8, 8);
  const bool can_chown = geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    const char* what;
    fs::path file;
    const char* text;
    bool run = true;
  };
  const Case cases[] = {
      {"a symbolic link", link, "the screenshot file is a symbolic link"},
      {"a fifo", fifo, "the screenshot file is not a regular file"},
      {"a missing file", tmp_ / "missing.png", "cannot open the screenshot file"},
      {"a file outside the expected folders", outside,
       "the screenshot file is outside the folders a screenshot is expected in"},
      {"a folder that links elsewhere", linked_folder / "shot.png",
       "the screenshot file is outside the folders a screenshot is expected in"},
      {"a file with a second name", second_name, "the screenshot file was not made for this capture"},
      {"another user's file", foreign, "the screenshot file belongs to another user", can_chown},
      {"a relative name", "relative.png", "the desktop portal's image is not a local file"},
      {"a file older than the request", old, "the screenshot file was not made for this capture"},
  };
  for (const auto& c : cases) {
    if (!c.run) continue;
    SCOPED_TRACE(c.what);
    if (c.file == old) {
      // The file's change time must lie well before the request.
      std::this_thread::sleep_until(old_made + std::chrono::milliseconds(2500));
    }
    mocks_.clear();
    start_portal(portal_params(c.file));
    auto outcome = dbus::capture_with_portal(std::chrono::seconds(5));
    auto* failed = std::get_if<dbus::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->text.find(c.text), std::string::npos) << failed->text;
  }
  for (const auto& kept : {old, target, outside, second_name, foreign}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(fifo));
}

// The first bytes of a PNG whose header claims width x height pixels, with a
// data chunk that would never fill them.
void write_png_header(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  auto crc = [](std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc(body));
  };
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);                        // one zero byte
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                        << chunk("IDAT", idat) << chunk("IEND", "");
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An image made for this capture never stays behind, whether it is used,
// refused, named by a failed answer or by one that came after the limit.
TEST_F(DbusCapture, PortalImagesMadeForTheCaptureNeverStayBehind) {
  const fs::path fixture = dir_ / "fixture.png";
  write_png(fixture, 16, 16);
  // 16384 x 16384 pixels announced by a file of a few dozen bytes: decoding
  // it would take 1 GiB.
  const fs::path huge = dir_ / "huge.png";
  write_png_header(huge, 16384, 16384);
  const fs::path junk = dir_ / "junk.png";
  std::ofstream(junk) << "not an image";

  struct Case {
    const char* what;
    int response;
    int delay_ms;
    fs::path copy_from;
    const char* text;  // empty: success
  };
  const Case cases[] = {
      {"used", 0, 20, fixture, ""},
      {"oversized", 0, 20, huge, "the screenshot image is too large to decode: 16384x16384 pixels"},
      {"not a PNG", 0, 20, junk, "cannot read the screenshot image"},
      {"a failed answer", 2, 20, fixture, "the desktop portal ended the screenshot request (code 2)"},
      {"a late answer", 0, 1500, fixture, "the desktop portal did not answer the screenshot request in time"},
  };
  const long rss_before = peak_rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path shot = pictures_ / "Screenshots" / "Screenshot from today.png";
    fs::create_directories(shot.parent_path());
    mocks_.clear();
    start_portal(portal_params(shot, c.response, c.delay_ms, c.copy_from));
    auto outcome = dbus::capture_with_portal(std::chrono::seconds(1));
    if (*c.text == '\0') {
      ASSERT_TRUE(std::holds_alternative<CapturedFrame>(outcome));
      EXPECT_EQ(std::get<CapturedFrame>(outcome).width, 16u);
    } else {
      auto* failed = std::get_if<dbus::Failed>(&outcome);
      ASSERT_NE(failed, nullptr);
      EXPECT_NE(failed->text.find(c.text), std::string::npos) << failed->text;
    }
    EXPECT_FALSE(fs::exists(shot));
  }
  // The budget is checked before decoding: refusing the 1 GiB image cost
  // next to nothing.
  EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024);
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
  start_gnome_shell_running("import time\ntime.sleep(3600)\nret = (False, '')");  // never answers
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
  // What `capture` ends with when `stop` comes once the stand-in has its
  // call (`asked`). The stand-ins never answer, so only the stop can end the
  // capture before its own limit of a minute; the bound is half of that.
  auto stopped = [](auto capture, const std::shared_ptr<Cancellation>& stop, auto asked) {
    std::thread stopper([stop, asked] {
      EXPECT_TRUE(qv_testing::eventually(asked, qv_testing::kHangLimit, std::chrono::milliseconds(50)))
          << "the stand-in never got the call";
      stop->cancel();
    });
    const auto started = Clock::now();
    auto outcome = capture(stop.get());
    const auto took = Clock::now() - started;
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(30));
    return outcome;
  };
  // The portal has been asked for `n` screenshots so far.
  auto portal_asked = [this](std::size_t n) {
    return [this, n] {
      auto calls = bus_->call({"-d", "org.freedesktop.portal.Desktop", "-o", "/org/freedesktop/portal/desktop", "-m",
                               "org.freedesktop.DBus.Mock.GetCalls"});
      std::size_t seen = 0;
      for (auto at = calls ? calls->find("'Screenshot'") : std::string::npos; at != std::string::npos;
           at = calls->find("'Screenshot'", at + 1)) {
        ++seen;
      }
      return seen >= n;
    };
  };
  auto expect_cancelled = [](const dbus::Outcome& outcome) {
    auto* failed = std::get_if<dbus::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "the screen capture was cancelled");
  };
  // A portal that takes the request and never answers it.
  start_portal(portal_params(dir_ / "unused.png", 0, -1));
  expect_cancelled(
      stopped([](const Cancellation* stop) { return dbus::capture_with_portal(std::chrono::seconds(60), stop); },
              std::make_shared<Cancellation>(), portal_asked(1)));
  // The whole capture as the agent makes it: the stop ends it, and no
  // further path is tried.
  {
    auto stop = std::make_shared<Cancellation>();
    SessionScreenCapture probe(CaptureLimits{}, stop);
    auto frame = stopped([&](const Cancellation*) { return probe.capture_primary(); }, stop, portal_asked(2));
    ASSERT_FALSE(frame);
    EXPECT_NE(frame.error().message.find("the screen capture was cancelled"), std::string::npos)
        << frame.error().message;
  }
  // A GNOME Shell call that hangs; busy in it, the stand-in tells it has
  // the call by a file.
  const fs::path entered = dir_ / "shell-entered";
  start_gnome_shell_running("import time\nopen('" + entered.string() +
                            "', 'w').close()\ntime.sleep(3600)\nret = (False, '')");
  expect_cancelled(stopped(
      [](const Cancellation* stop) { return dbus::capture_with_gnome_shell(std::chrono::seconds(60), stop); },
      std::make_shared<Cancellation>(), [entered] { return fs::exists(entered); }));
}

TEST_F(DbusCapture, PortalImageIsCroppedToTheFirstWaylandOutput) {
  QV_REQUIRE_PROGRAMS("weston");
  auto weston = Compositor::weston(dir_.path());  // one 320x240 output at 0,0, no screen copy
  ASSERT_TRUE(weston);
  setenv("XDG_RUNTIME_DIR", weston->runtime_dir().c_str(), 1);
  setenv("WAYLAND_DISPLAY", weston->socket().c_str(), 1);
  const fs::path wide = dir_ / "wide.png";
  write_png(wide, 640, 240);  // as if a second output sat to the right
  start_portal(portal_params(tmp_ / "wide.png", 0, 20, wide));
  auto frame = make_screen_capture_probe()->capture_primary();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  for (std::size_t i = 0; i < frame->rgba.size(); i += 4) ASSERT_EQ(frame->rgba[i], 255) << i;  // all red
}

}  // namespace
}  // namespace qv_platform
