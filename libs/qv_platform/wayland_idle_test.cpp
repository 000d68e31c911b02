// The idle-notification reader against a small compositor of the test's own
// (libwayland-server) that offers a seat and ext-idle-notify-v1 and sends
// idled / resumed when told, so the ladder's arithmetic is checked exactly.
// (No compositor in Debian 12 offers that protocol; sway 1.7's KDE protocol
// is exercised in input_probe_test.)

#include "qv_platform/wayland_idle.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <wayland-server.h>

#include "idle-notify-client-server-protocol.h"
#include "qv_testing/process.hpp"

namespace qv_platform::wayland {
namespace {

using namespace std::chrono_literals;

class FakeIdleCompositor {
 public:
  explicit FakeIdleCompositor(const std::filesystem::path& runtime_dir) {
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    display_ = wl_display_create();
    socket_ = wl_display_add_socket_auto(display_);
    wl_global_create(display_, &wl_seat_interface, 1, this, [](wl_client* client, void*, std::uint32_t version,
                                                               std::uint32_t id) {
      // The reader sends nothing on the seat; it only names it.
      wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    });
    wl_global_create(display_, &ext_idle_notifier_v1_interface, 1, this, bind_notifier);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE,
                         [](int fd, std::uint32_t, void* data) {
                           std::uint64_t n = 0;
                           (void)read(fd, &n, sizeof n);
                           static_cast<FakeIdleCompositor*>(data)->run_queued();
                           return 0;
                         },
                         this);
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~FakeIdleCompositor() { stop(); }

  std::string socket() const { return socket_ != nullptr ? socket_ : ""; }

  // The timeouts asked for so far, in milliseconds.
  std::vector<std::uint32_t> timeouts() {
    return on_server([this] {
      std::vector<std::uint32_t> out;
      for (const auto& n : notifications_) out.push_back(n.timeout);
      return out;
    });
  }
  // As the compositor does when the seat has had no input for `ms`.
  void idle_for(std::uint32_t ms) {
    on_server([this, ms] {
      for (auto& n : notifications_) {
        if (n.timeout <= ms && !n.idle) {
          ext_idle_notification_v1_send_idled(n.resource);
          n.idle = true;
        }
      }
      return 0;
    });
  }
  // As the compositor does on input.
  void input() {
    on_server([this] {
      for (auto& n : notifications_) {
        if (n.idle) ext_idle_notification_v1_send_resumed(n.resource);
        n.idle = false;
      }
      return 0;
    });
  }
  // The compositor stops answering until the returned promise is set.
  std::promise<void> freeze() {
    std::promise<void> thaw;
    auto thawed = thaw.get_future().share();
    post([thawed] { thawed.wait(); });
    return thaw;
  }
  void stop() {
    if (!thread_.joinable()) return;
    post([this] { wl_display_terminate(display_); });
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    close(wake_);
  }

 private:
  struct Notification {
    wl_resource* resource;
    std::uint32_t timeout;
    bool idle = false;
  };

  static void bind_notifier(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    static const struct ext_idle_notifier_v1_interface kNotifier = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client* c, wl_resource* r, std::uint32_t id, std::uint32_t timeout, wl_resource*) {
          auto* self = static_cast<FakeIdleCompositor*>(wl_resource_get_user_data(r));
          wl_resource* n = wl_resource_create(c, &ext_idle_notification_v1_interface, 1, id);
          static const struct ext_idle_notification_v1_interface kNotification = {
              [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
          wl_resource_set_implementation(n, &kNotification, self, [](wl_resource* gone) {
            auto* owner = static_cast<FakeIdleCompositor*>(wl_resource_get_user_data(gone));
            std::erase_if(owner->notifications_, [gone](const Notification& x) { return x.resource == gone; });
          });
          self->notifications_.push_back({n, timeout});
        }};
    wl_resource* r = wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(r, &kNotifier, data, nullptr);
  }

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
  }
  template <typename F>
  std::invoke_result_t<F> on_server(F f) {
    std::promise<std::invoke_result_t<F>> done;
    auto result = done.get_future();
    post([&] {
      done.set_value(f());
      wl_display_flush_clients(display_);
    });
    return result.get();
  }
  void run_queued() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(queue_);
    }
    for (auto& f : now) f();
  }

  wl_display* display_ = nullptr;
  const char* socket_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  std::vector<Notification> notifications_;  // server thread only
};

class WaylandIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    compositor_.emplace(dir_.path());
    setenv("WAYLAND_DISPLAY", compositor_->socket().c_str(), 1);
    auto connected = IdleNotifications::connect();
    auto* notifications = std::get_if<std::unique_ptr<IdleNotifications>>(&connected);
    ASSERT_NE(notifications, nullptr);
    reader_ = std::move(*notifications);
  }
  void TearDown() override {
    reader_.reset();
    compositor_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  qv_testing::TempDir dir_{"qv-wlidle"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<FakeIdleCompositor> compositor_;
  std::unique_ptr<IdleNotifications> reader_;
};

TEST_F(WaylandIdle, TheLadderPlacesTheIdleTimeBetweenTwoTimeouts) {
  EXPECT_EQ(reader_->protocol(), IdleNotifications::Protocol::IdleNotify);
  const auto asked = compositor_->timeouts();
  for (std::uint32_t decisive : {2'000u, 180'000u, 600'000u}) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), decisive), asked.end()) << decisive;
  }

  struct Step {
    const char* what;
    std::optional<std::uint32_t> idle_for;  // none: input
    std::chrono::milliseconds at_least, below;
  };
  const Step steps[] = {
      {"nothing fired yet", std::nullopt, 0ms, 1ms},
      {"idle for 7 s", 7'000, 5'000ms, 10'000ms},
      {"idle for 10 min 40 s", 640'000, 600'000ms, 900'000ms},
      {"input again", std::nullopt, 0ms, 1ms},
      {"idle for 1.5 s", 1'500, 1'000ms, 2'000ms},
      {"idle for 3 h", 10'800'000, 3'600'000ms, 3'700'000ms},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.idle_for) {
      compositor_->idle_for(*step.idle_for);
    } else {
      compositor_->input();
    }
    const auto idle = reader_->idle_time();
    ASSERT_TRUE(idle);
    EXPECT_GE(*idle, step.at_least);
    EXPECT_LT(*idle, step.below);
  }
}

TEST_F(WaylandIdle, ACompositorThatStopsAnsweringOrGoesAwayGivesNoReading) {
  auto thaw = compositor_->freeze();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reader_->idle_time(300ms), std::nullopt);
  // Frozen until thawed: only the limit ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  thaw.set_value();

  auto connected = IdleNotifications::connect();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<IdleNotifications>>(connected));
  auto fresh = std::move(std::get<std::unique_ptr<IdleNotifications>>(connected));
  EXPECT_EQ(fresh->idle_time(), 0ms);
  compositor_->stop();
  EXPECT_EQ(fresh->idle_time(), std::nullopt);
}

}  // namespace
}  // namespace qv_platform::wayland
