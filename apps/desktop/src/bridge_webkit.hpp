#pragma once

// The bridge in WebKit: injects the bridge script and style into the page,
// takes the page's messages and answers each one. Window operations act on
// the main window at once; notifications go to the desktop's notification
// service; invoke commands run on the Asio threads and wait, until the agent
// check at start-up has ended, behind a gate.
//
// Main thread only. A reply's last reference is always dropped on the main
// thread, which is where WebKit lets it go.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "commands.hpp"
#include "main_window.hpp"

namespace quelvara_desktop_lib::bridge_webkit {

class PendingReply;

class PageBridge {
 public:
  // The bridge acts on `app`'s `window` and runs commands on `commands_executor`
  // through `host`; all three outlive it.
  PageBridge(GApplication* app, MainWindow& window, boost::asio::any_io_executor commands_executor,
             std::shared_ptr<commands::Host> host);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // For the view that shows the page: the bridge's script, style and handler.
  WebKitUserContentManager* content_manager() const { return content_; }

  // The agent check ended: the commands that waited run now, later ones at once.
  void open_gate();
  // The program ends: the commands still waiting are never answered.
  void drop_waiting();

 private:
  struct Waiting {
    std::shared_ptr<PendingReply> reply;
    bridge::Message message;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(std::shared_ptr<PendingReply> reply, bridge::Message message);
  void invoke(std::shared_ptr<PendingReply> reply, bridge::Message message);
  void notify(std::shared_ptr<PendingReply> reply, const bridge::Message& message);

  GApplication* app_;
  MainWindow& window_;
  boost::asio::any_io_executor commands_executor_;
  std::shared_ptr<commands::Host> host_;
  WebKitUserContentManager* content_ = nullptr;
  bool gate_open_ = false;
  std::vector<Waiting> waiting_;
};

}  // namespace quelvara_desktop_lib::bridge_webkit
