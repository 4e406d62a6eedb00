// Every message through the bridge must carry the per-window secret that only the injected
// script knows, so a frame or a remote page in the same view cannot invoke anything.
#include "webview_bridge.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/app_fatal.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"

namespace tolvera::platform::linux_backend {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::windows";
// The most a command's arguments may hold, as the command dispatcher reads them.
constexpr size_t kMaxArgsBytes = JsonLimits{}.max_bytes;
constexpr const char* kHandlerName = "tolvera";

// How long after a page's first listener the others may still come: a page registers its
// own in one go as it starts.
constexpr auto kListenersSettle = std::chrono::seconds(10);
// Distinct event names held for one page at most; the oldest goes first.
constexpr size_t kHeldEventsMax = 32;
// A page is handed events at most once a frame after the first: a flood of them (thousands a
// second) would otherwise keep the main loop busy with one script call each.
constexpr guint kFrameMs = 16;

// Defines the page's host object. Runs at document start in the top frame only, and again
// checks the origin itself: the allow-list of the user script is the first fence, this the
// second. The handler object is captured before any page script can replace it.
constexpr std::string_view kBridgeScript = R"JS((function () {
  if (location.protocol !== "tolvera-app:" || location.host !== "localhost") return;
  if (window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvera;
  if (!handler) return;
  var token = "@TOKEN@";
  var label = @LABEL@;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var counts = new Map();
  var nextId = 1;
  var fromBase64 = typeof Uint8Array.fromBase64 === "function" ? Uint8Array.fromBase64 : null;
  var atob = window.atob;
  function bytesOf(text) {
    if (fromBase64) return fromBase64.call(Uint8Array, text);
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  function send(kind, fields) {
    fields.t = token;
    fields.k = kind;
    return post(fields).then(function (reply) {
      if (typeof reply === "string") {
        var tag = reply.charAt(0);
        if (tag === "1") return JSON.parse(reply.slice(1));
        if (tag === "2") return bytesOf(reply.slice(1));
        throw reply.slice(1);
      }
      throw "unreadable reply";
    }, function (error) {
      throw (error && error.message !== undefined) ? error.message : String(error);
    });
  }
  function json(value) { return JSON.stringify(value === undefined ? null : value); }
  // Arguments the program would refuse for their size are refused here: sent, the web engine
  // copies them across and the program holds several copies of them before it can refuse.
  var maxArgs = @MAX_ARGS@;
  function tooLarge(cmd) {
    return Promise.reject("invalid args for command `" + cmd +
        "`: the arguments could not be read: more than " + (maxArgs / 1048576) + " MiB");
  }
  var host = {
    label: label,
    invoke: function (cmd, args) {
      cmd = String(cmd);
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (ArrayBuffer.isView(args)) {
        if (args.byteLength > maxArgs) return tooLarge(cmd);
        var bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        return send("invoke", { cmd: cmd, bytes: Array.from(bytes) });
      }
      var text = json(args === undefined ? {} : args);
      if (typeof text === "string" && text.length > maxArgs) return tooLarge(cmd);
      return send("invoke", { cmd: cmd, args: text });
    },
    listen: function (event, handler) {
      event = String(event);
      var id = nextId++;
      listeners.set(id, { event: event, handler: handler });
      var n = (counts.get(event) || 0) + 1;
      counts.set(event, n);
      if (n > 1) return Promise.resolve(id);
      return send("listen", { event: event }).then(function () { return id; }, function (e) {
        listeners.delete(id);
        counts.set(event, counts.get(event) - 1);
        throw e;
      });
    },
    unlisten: function (event, id) {
      var entry = listeners.get(id);
      if (!entry) return Promise.resolve();
      listeners.delete(id);
      var n = counts.get(entry.event) - 1;
      counts.set(entry.event, n);
      if (n > 0) return Promise.resolve();
      return send("unlisten", { event: entry.event }).then(function () {});
    },
    emit: function (event, payload) {
      return send("emit", { event: String(event), payload: json(payload) }).then(function () {});
    },
    emitTo: function (target, event, payload) {
      return send("emit_to", { target: String(target), event: String(event), payload: json(payload) })
        .then(function () {});
    },
    _deliver: function (event, id, payload) {
      listeners.forEach(function (entry, listenerId) {
        if (entry.event !== event) return;
        try { entry.handler({ event: event, id: listenerId, payload: payload }); }
        catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  Object.defineProperty(window, "__TOLVERA_HOST__", {
    value: Object.freeze(host), writable: false, configurable: false, enumerable: false
  });
})();)JS";

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal_error("no randomness for the bridge secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string jsc_string(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string property_string(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out = jsc_string(value);
  if (value) g_object_unref(value);
  return out;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

PendingReply pending_reply(JSCValue* message, WebKitScriptMessageReply* reply) {
  return {webkit_script_message_reply_ref(reply),
          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
}

// A reply crosses as one tagged string: "0" and an error text, "1" and JSON, "2" and base64
// bytes, which the injected script turns into a Uint8Array. The engine serialises a reply value
// into the page's world, and a typed array does not survive that: it arrives as a plain object.
std::string reply_text(const std::expected<CommandReply, std::string>& answer) {
  if (!answer) return "0" + answer.error();
  if (auto* json = std::get_if<std::string>(&*answer)) return "1" + *json;
  const auto& raw = std::get<RawBytes>(*answer).bytes;
  if (raw.size() > INT_MAX / 4 * 3) return "0reply too large";
  std::string text(1 + 4 * ((raw.size() + 2) / 3) + 1, '\0');
  text[0] = '2';
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + 1), raw.data(),
                                      static_cast<int>(raw.size()));
  text.resize(1 + static_cast<size_t>(std::max(written, 0)));
  return text;
}

void finish(PendingReply pending, std::expected<CommandReply, std::string> answer) {
  const std::string text = reply_text(answer);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(pending.context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void refuse(WebKitScriptMessageReply* reply, std::string_view text) {
  webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
}

// The bytes of an invoke's binary body, sent as an array of numbers.
std::vector<uint8_t> body_bytes(JSCValue* message) {
  JSCValue* array = jsc_value_object_get_property(message, "bytes");
  std::vector<uint8_t> body;
  if (jsc_value_is_array(array)) {
    JSCValue* length_value = jsc_value_object_get_property(array, "length");
    const int32_t length = jsc_value_to_int32(length_value);
    g_object_unref(length_value);
    body.reserve(static_cast<size_t>(std::max(length, 0)));
    for (int32_t i = 0; i < length; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(array, static_cast<guint>(i));
      body.push_back(static_cast<uint8_t>(jsc_value_to_int32(item)));
      g_object_unref(item);
    }
  }
  g_object_unref(array);
  return body;
}

}  // namespace

Delivery::Delivery(std::string_view event, std::string_view payload_json) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    log::warn(kLogTarget, "event {} not delivered: its text is not UTF-8", event);
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name",
                        g_variant_new_take_string(g_strndup(event.data(), event.size())));
  g_variant_builder_add(
      &builder, "{sv}", "payload",
      g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size())));
  arguments_ = g_variant_ref_sink(g_variant_builder_end(&builder));
}

Delivery::~Delivery() {
  if (arguments_) g_variant_unref(arguments_);
}

PageBridge::PageBridge(BridgeHost& host, std::string label, WebKitUserContentManager* content)
    : host_(host),
      label_(std::move(label)),
      token_(random_token()),
      content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))) {
  nlohmann::json label_json = label_;
  std::string source = replace_all(std::string(kBridgeScript), "@TOKEN@", token_);
  source = replace_all(std::move(source), "@LABEL@", label_json.dump());
  source = replace_all(std::move(source), "@MAX_ARGS@", std::to_string(kMaxArgsBytes));
  std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-with-reply-received::tolvera",
                   G_CALLBACK(&PageBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         nullptr);
}

PageBridge::~PageBridge() {
  end_frames();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (self->closed_ || !uri || !is_app_origin(uri) || !jsc_value_is_object(message) ||
      property_string(message, "t") != self->token_) {
    refuse(reply, "refused");
    return TRUE;
  }
  const std::string kind = property_string(message, "k");
  if (kind == "invoke") {
    self->on_invoke(message, reply);
  } else if (kind == "listen" || kind == "unlisten") {
    self->on_listen(kind, message, reply);
  } else if (kind == "emit" || kind == "emit_to") {
    self->on_emit(kind, message, reply);
  } else {
    refuse(reply, "unknown message");
  }
  return TRUE;
}

void PageBridge::on_listen(const std::string& kind, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  std::string event = property_string(message, "event");
  if (!gate("plugin:event|" + kind, reply)) return;
  if (!is_valid_event_name(event)) return refuse(reply, "invalid event name");
  if (kind == "listen") {
    ++listening_[event];
    if (still_holding()) {
      if (!first_listen_) first_listen_ = std::chrono::steady_clock::now();
      release_held(event);
    }
  } else if (auto it = listening_.find(event); it != listening_.end()) {
    if (--it->second <= 0) listening_.erase(it);
  }
  finish(pending_reply(message, reply), CommandReply{std::string("null")});
}

void PageBridge::on_emit(const std::string& kind, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  std::string event = property_string(message, "event");
  std::string payload = property_string(message, "payload");
  if (!gate("plugin:event|" + kind, reply)) return;
  if (!is_valid_event_name(event) || !nlohmann::json::accept(payload))
    return refuse(reply, "invalid event");
  if (kind == "emit") {
    host_.emit(std::nullopt, event, payload);
    if (const auto& page_emit = host_.host_hooks().page_emit) page_emit(event, payload);
  } else {
    host_.emit(property_string(message, "target"), event, payload);
  }
  finish(pending_reply(message, reply), CommandReply{std::string("null")});
}

bool PageBridge::gate(const std::string& command, WebKitScriptMessageReply* reply) {
  if (command_allowed(host_.app_context(), label_, command)) return true;
  refuse(reply, command + " not allowed on window " + label_);
  return false;
}

void PageBridge::on_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  CommandInvocation invocation;
  invocation.window_label = label_;
  invocation.command = property_string(message, "cmd");
  if (jsc_value_object_has_property(message, "bytes")) {
    invocation.args_json = "{}";
    invocation.body = body_bytes(message);
  } else {
    invocation.args_json = property_string(message, "args");
    if (invocation.args_json.empty()) invocation.args_json = "{}";
  }
  if (invocation.command.starts_with("plugin:")) {
    if (!gate(invocation.command, reply)) return;
    auto answer = host_.framework_command(label_, invocation);
    return finish(pending_reply(message, reply), std::move(answer));
  }
  const auto& command = host_.host_hooks().command;
  if (!command) return refuse(reply, "Command " + invocation.command + " not found");
  command(std::move(invocation), responder(message, reply));
}

CommandResponder PageBridge::responder(JSCValue* message, WebKitScriptMessageReply* reply) {
  PendingReply pending = pending_reply(message, reply);
  auto post = host_.host_hooks().post;
  auto main_thread = main_thread_;
  return [pending, post, main_thread](std::expected<CommandReply, std::string> answer) mutable {
    if (std::this_thread::get_id() == main_thread) return finish(pending, std::move(answer));
    auto shared = std::make_shared<std::expected<CommandReply, std::string>>(std::move(answer));
    // When the loop has ended the page is going away with it; the reply is dropped.
    (void)post([pending, shared] { finish(pending, std::move(*shared)); });
  };
}

void PageBridge::close() {
  closed_ = true;
  end_frames();
}

void PageBridge::page_loading() {
  end_frames();
  holding_ = true;
  first_listen_.reset();
  held_.clear();
}

void PageBridge::page_gone() {
  listening_.clear();
  page_loading();
}

void PageBridge::send(std::string_view event, std::string_view payload_json,
                      std::optional<std::string_view> latest_key, std::optional<Delivery>& shared) {
  if (closed_) return;
  if (listening_.contains(event)) {
    if (frame_source_ != 0) return queue(event, payload_json, latest_key);
    if (!shared) shared.emplace(event, payload_json);
    deliver(*shared);
    frame_source_ = g_timeout_add(kFrameMs, &PageBridge::on_frame_end, this);
  } else if (still_holding()) {
    hold(event, payload_json);
  }
}

// Whether events still wait for the page's listeners; ends the wait once they are in.
bool PageBridge::still_holding() {
  if (holding_ && first_listen_ &&
      std::chrono::steady_clock::now() - *first_listen_ > kListenersSettle) {
    holding_ = false;
    held_.clear();
  }
  return holding_;
}

void PageBridge::hold(std::string_view event, std::string_view payload_json) {
  std::erase_if(held_, [&](const auto& e) { return e.first == event; });
  if (held_.size() >= kHeldEventsMax) held_.erase(held_.begin());
  held_.emplace_back(std::string(event), std::string(payload_json));
}

// Hands the page the held event of a name it now listens to.
void PageBridge::release_held(std::string_view event) {
  auto it = std::ranges::find(held_, event, &std::pair<std::string, std::string>::first);
  if (it == held_.end()) return;
  const Delivery delivery(event, it->second);
  held_.erase(it);
  deliver(delivery);
}

void PageBridge::deliver(const Delivery& delivery) {
  // A window that somehow left the app origin never gets native data.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_app_origin(uri) || !delivery) return;
  static constexpr char kDeliver[] =
      "const host = window.__TOLVERA_HOST__;"
      "if (host) host._deliver(name, 0, JSON.parse(payload));";
  webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, delivery.arguments(), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void PageBridge::queue(std::string_view event, std::string_view payload_json,
                       std::optional<std::string_view> latest_key) {
  if (latest_key) {
    std::erase_if(
        frame_, [&](const Waiting& w) { return w.latest_key == *latest_key && w.event == event; });
  }
  frame_.push_back({std::string(event), std::string(payload_json),
                    latest_key ? std::optional<std::string>(*latest_key) : std::nullopt});
}

gboolean PageBridge::on_frame_end(gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  if (self->frame_.empty()) {
    self->frame_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->deliver_frame();
  return G_SOURCE_CONTINUE;
}

// The frame's events in one script call, in the order they came.
void PageBridge::deliver_frame() {
  std::vector<Waiting> waiting;
  waiting.swap(frame_);
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_app_origin(uri)) return;
  nlohmann::json events = nlohmann::json::array();
  for (const Waiting& w : waiting) {
    if (!g_utf8_validate(w.event.data(), static_cast<gssize>(w.event.size()), nullptr) ||
        !g_utf8_validate(w.payload.data(), static_cast<gssize>(w.payload.size()), nullptr)) {
      log::warn(kLogTarget, "event {} not delivered: its text is not UTF-8", w.event);
      continue;
    }
    nlohmann::json entry = nlohmann::json::array();
    entry.push_back(w.event);
    entry.push_back(w.payload);
    events.push_back(std::move(entry));
  }
  const std::string text = events.dump();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "events",
                        g_variant_new_take_string(g_strndup(text.data(), text.size())));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  static constexpr char kDeliverAll[] =
      "const host = window.__TOLVERA_HOST__;"
      "if (host) for (const [name, payload] of JSON.parse(events)) {"
      "  let value;"
      "  try { value = JSON.parse(payload); } catch (e) { continue; }"
      "  host._deliver(name, 0, value);"
      "}";
  webkit_web_view_call_async_javascript_function(view_, kDeliverAll, -1, arguments, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

void PageBridge::end_frames() {
  if (frame_source_ != 0) g_source_remove(frame_source_);
  frame_source_ = 0;
  frame_.clear();
}

}  // namespace tolvera::platform::linux_backend
