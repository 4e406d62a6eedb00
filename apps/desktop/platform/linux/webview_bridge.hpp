#pragma once
// The bridge between an app page and native code: the host object injected into the page,
// the messages it sends (commands, listening, events) each checked against the window's
// secret and its gate, the answers, and the events delivered to the page, held for it while
// it starts. Only app-origin top-level documents of the capability windows get one. Main
// thread only, but for the answers to commands, which may come from any thread.

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app_context.hpp"
#include "platform/app_events.hpp"
#include "webview_host.hpp"

namespace tolvera::platform::linux_backend {

// What a page bridge needs of the window host it belongs to.
class BridgeHost {
 public:
  virtual const AppContext& app_context() const = 0;
  virtual const HostHooks& host_hooks() const = 0;
  // Delivers an event to the app pages listening for it: every window, or those labelled.
  virtual void emit(std::optional<std::string_view> label, std::string_view event,
                    std::string_view payload_json,
                    std::optional<std::string_view> latest_key = std::nullopt) = 0;
  // One of the framework's own commands ("plugin:..."), run for the window `label`.
  virtual std::expected<CommandReply, std::string> framework_command(
      std::string_view label, const CommandInvocation& call) = 0;

 protected:
  ~BridgeHost() = default;
};

// An event's name and payload as the arguments of one unchanging function: the page's engine
// compiles that function once, where a script with the payload written into it was a new
// program to compile and keep for every event (memory grew by 6 MB a minute with captions).
class Delivery {
 public:
  Delivery(std::string_view event, std::string_view payload_json);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();
  explicit operator bool() const { return arguments_ != nullptr; }
  GVariant* arguments() const { return arguments_; }

 private:
  GVariant* arguments_ = nullptr;
};

class PageBridge {
 public:
  // Adds the host object's script and the message handler to `content`, the user content of
  // the window `label`'s view.
  PageBridge(BridgeHost& host, std::string label, WebKitUserContentManager* content);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge();

  void attach(WebKitWebView* view) { view_ = view; }
  // The window is going away: every message is refused from now on.
  void close();

  // Its page is asked for: events wait for the page to listen to them.
  void page_loading();
  // Its page's web process went away: the listeners went with it, and the page comes back.
  void page_gone();

  // Delivers `event` when the page listens to it, holds it while the page starts, drops it
  // otherwise. The first event after a quiet frame goes at once (`shared` is built once, by
  // the first window that delivers it); the others wait for the frame's end and go together,
  // an event with a `latest_key` replacing the waiting one of the same name and key.
  void send(std::string_view event, std::string_view payload_json,
            std::optional<std::string_view> latest_key, std::optional<Delivery>& shared);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data);
  void on_listen(const std::string& kind, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_emit(const std::string& kind, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  bool gate(const std::string& command, WebKitScriptMessageReply* reply);
  CommandResponder responder(JSCValue* message, WebKitScriptMessageReply* reply);

  bool still_holding();
  void hold(std::string_view event, std::string_view payload_json);
  void release_held(std::string_view event);
  void deliver(const Delivery& delivery);
  void queue(std::string_view event, std::string_view payload_json,
             std::optional<std::string_view> latest_key);
  static gboolean on_frame_end(gpointer data);
  void deliver_frame();
  void end_frames();

  BridgeHost& host_;
  const std::string label_;
  const std::string token_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  std::map<std::string, int, std::less<>> listening_;
  // From the time its page is asked for until its listeners are in, the events sent to the
  // window wait for the page to listen to them: the newest of each name, delivered as the
  // page starts listening to that name.
  bool holding_ = false;
  std::optional<std::chrono::steady_clock::time_point> first_listen_;
  std::vector<std::pair<std::string, std::string>> held_;  // event name, payload
  // Events wait here for the end of the frame that delivered one at once.
  struct Waiting {
    std::string event;
    std::string payload;
    std::optional<std::string> latest_key;
  };
  std::vector<Waiting> frame_;
  guint frame_source_ = 0;  // a frame is open while set
};

}  // namespace tolvera::platform::linux_backend
