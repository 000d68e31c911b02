/*
 * Grabs Ctrl+Alt+T on the X11 root window and turns the grabbed key events into calls of the
 * caller's callback. Registration grabs the T keycode under four lock-key variants and, only when
 * the server accepted every grab, stores the callback in a process-wide Hotkey and installs a GDK
 * filter on the root window, which does nothing until then. The latch lets one press fire once
 * until its release.
 */
#include "hotkey_x11.hpp"

#include <string>

// Before the X11 headers, whose macros (None, Status, Bool, …) would clash.
#include "shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace quelvara_desktop_lib::hotkey_x11 {
namespace {

struct Hotkey {
  KeyCode keycode = 0;
  shortcut::PressLatch latch;
  std::function<void()> on_press;
};

Hotkey* g_hotkey = nullptr;  // lives as long as the process

constexpr unsigned kWanted = ControlMask | Mod1Mask;
// Modifiers that make it another combination; NumLock (Mod2) and CapsLock
// (Lock) do not.
constexpr unsigned kSignificant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask | Mod5Mask | Mod3Mask;

// Consumes only events for the registered keycode; every other event goes on to GTK unchanged.
GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (g_hotkey == nullptr || (event->type != KeyPress && event->type != KeyRelease) ||
      event->xkey.keycode != g_hotkey->keycode) {
    return GDK_FILTER_CONTINUE;
  }
  // A release resets the latch whatever the modifiers, so letting go of Ctrl or Alt before T still
  // re-arms it.
  if (event->type == KeyRelease) {
    g_hotkey->latch.release();
    return GDK_FILTER_REMOVE;
  }
  // For example Ctrl+Alt+Shift+T masks to Ctrl|Alt|Shift and passes through, while Ctrl+Alt+T with
  // NumLock on masks to Ctrl|Alt and fires.
  if ((event->xkey.state & kSignificant) != kWanted) return GDK_FILTER_CONTINUE;
  if (g_hotkey->latch.press() && g_hotkey->on_press) g_hotkey->on_press();
  return GDK_FILTER_REMOVE;
}

}  // namespace

bool register_ctrl_alt_t(std::function<void()> on_press, std::function<void(std::string_view)> say) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    say(std::string(shortcut::kUnavailable) + "global shortcuts need an X11 display");
    return false;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window root = DefaultRootWindow(x);
  const KeyCode keycode = XKeysymToKeycode(x, XK_t);
  if (keycode == 0) {
    say(shortcut::not_registered("the keyboard has no key for T"));
    return false;
  }
  gdk_x11_display_error_trap_push(display);
  // A passive grab matches the exact modifier state, hence one grab for each combination of
  // CapsLock and NumLock.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(x, keycode, kWanted | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  // XSync makes any error from the grabs arrive before the trap is popped.
  XSync(x, False);
  const int error = gdk_x11_display_error_trap_pop(display);
  if (error != 0) {
    // Leave no half grab behind.
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
      XUngrabKey(x, keycode, kWanted | extra, root);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    say(shortcut::not_registered(error == BadAccess ? "the key is already grabbed by another client (BadAccess)"
                                                    : "X error " + std::to_string(error)));
    return false;
  }
  // Held keys then repeat as presses only, which the latch ignores.
  XkbSetDetectableAutoRepeat(x, True, nullptr);
  g_hotkey = new Hotkey{keycode, {}, std::move(on_press)};
  gdk_window_add_filter(gdk_get_default_root_window(), filter, nullptr);
  say(shortcut::kRegistered);
  return true;
}

}  // namespace quelvara_desktop_lib::hotkey_x11
