#include "shell/deep_links.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "settings/languages.hpp"
#include "shell/events.hpp"
#include "shell/phase.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kAuthPrefix = "tolvera://auth/";
constexpr std::string_view kSalaPrefix = "tolvera://sala/";
constexpr std::string_view kBillingPrefix = "tolvera://billing";

bool room_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool valid_room(std::string_view room) {
  if (room.size() < 4 || room.size() > 64) return false;
  for (char c : room)
    if (!room_char(c)) return false;
  return true;
}

// The table's spelling of a speech-language code, or empty.
std::string speech_lang(std::string_view value) {
  for (std::string_view code : SUPPORTED_LANGS)
    if (equals_ignore_ascii_case(code, value)) return std::string(code);
  return {};
}

bool is_sign_in_link(std::string_view link) {
  return trim(link).starts_with(kAuthPrefix);
}

// The URL as the parser writes it back, or none when it has no scheme. A fragment is kept: the
// hosted sign-in hands its tokens over in one.
std::optional<std::string> normalised_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();
  return std::string(url.buffer());
}

std::optional<std::vector<std::string>> read_url_array(std::string_view payload_json) {
  auto parsed = platform::parse_json_text(payload_json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& payload = *parsed;
  std::vector<std::string> urls;
  for (const auto& element : payload) {
    if (!element.is_string()) return std::nullopt;
    auto url = normalised_url(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

void handle_app_links(platform::App& app, const std::vector<std::string>& links) {
  std::vector<SalaLink> records;
  for (const auto& link : links)
    if (auto record = parse_sala_link(link)) records.push_back(std::move(*record));
  if (!records.empty()) {
    SalaLinks& state = sala_links_state(app);
    {
      MutexLock lock(state.mutex);
      sala_links_append(state.links, records);
    }
    (void)emit_event(app, "vq://sala-link");
  }
  log::info(kLibTarget, "deep link: {} app link(s)", links.size());
  for (const auto& link : links) {
    if (trim(link).starts_with(kBillingPrefix)) {
      (void)emit_event(app, "vq://minutes-refresh");
      break;
    }
  }
  focus_app(app);
}

void handle_sign_in_links(platform::App& app, const std::vector<std::string>& links) {
  DeepLinks& state = deep_links_state(app);
  size_t queued = 0;
  {
    MutexLock lock(state.mutex);
    for (const auto& link : links)
      if (queue_sign_in_link(state.links, link)) ++queued;
  }
  log::info(kLibTarget, "deep link: {} new url(s)", queued);
  if (queued == 0) return;
  focus_app(app);
  (void)emit_event_to(app, "login", "vq://deeplink");
}

}  // namespace

DeepLinks& deep_links_state(platform::App& app) {
  return app.state<DeepLinks>();
}

SalaLinks& sala_links_state(platform::App& app) {
  return app.state<SalaLinks>();
}

std::optional<SalaLink> parse_sala_link(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(kSalaPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kSalaPrefix.size());
  std::string_view room = rest;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    room = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (room.ends_with('/')) room.remove_suffix(1);
  if (!valid_room(room)) return SalaLink{.invalid = true};
  SalaLink link{.room = std::string(room)};
  while (true) {
    size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    if (segment.size() >= 5 && segment.starts_with("hear=")) {
      link.hear = speech_lang(segment.substr(5));
    } else if (segment.size() == 5) {
      // A five-byte segment is never a setting, "speak" included.
    } else if (segment.size() >= 6 && segment.starts_with("speak=")) {
      link.speak = speech_lang(segment.substr(6));
    } else if (segment == "go=1") {
      link.go = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return link;
}

void sala_links_append(std::vector<SalaLink>& queue, const std::vector<SalaLink>& records) {
  for (const auto& record : records) {
    std::erase(queue, record);
    queue.push_back(record);
  }
  if (queue.size() > kMaxSalaLinks)
    queue.erase(queue.begin(),
                queue.begin() + static_cast<ptrdiff_t>(queue.size() - kMaxSalaLinks));
}

bool queue_sign_in_link(std::vector<std::string>& queue, std::string_view link) {
  link = trim(link);
  if (link.size() > kMaxSignInLinkBytes) return false;
  for (const auto& queued : queue)
    if (queued == link) return false;
  if (queue.size() >= kMaxDeepLinks)
    queue.erase(queue.begin(),
                queue.begin() + static_cast<ptrdiff_t>(queue.size() + 1 - kMaxDeepLinks));
  queue.emplace_back(link);
  return true;
}

void on_deep_link_urls(platform::App& app, std::string_view payload_json) {
  auto urls = read_url_array(payload_json);
  if (!urls) return;
  std::vector<std::string> sign_in;
  std::vector<std::string> other;
  for (auto& url : *urls) (is_sign_in_link(url) ? sign_in : other).push_back(std::move(url));
  if (!other.empty()) handle_app_links(app, other);
  if (!sign_in.empty()) handle_sign_in_links(app, sign_in);
}

void queue_launch_links(platform::App& app) {
  auto links = app.deep_link_start_urls();
  if (!links || links->empty()) return;
  std::vector<SalaLink> records;
  for (const auto& link : *links)
    if (auto record = parse_sala_link(link)) records.push_back(std::move(*record));
  if (!records.empty()) {
    SalaLinks& state = sala_links_state(app);
    MutexLock lock(state.mutex);
    sala_links_append(state.links, records);
  }
  DeepLinks& state = deep_links_state(app);
  MutexLock lock(state.mutex);
  for (const auto& link : *links)
    if (is_sign_in_link(link)) queue_sign_in_link(state.links, link);
}

void setup_deep_links(platform::App& app, const std::vector<std::string>& schemes) {
  for (const auto& scheme : schemes) {
    if (auto registered = app.register_deep_link_scheme(scheme); !registered) {
      log::warn(kLibTarget, "deep link registration: {}", registered.error());
      break;
    }
  }
  platform::App* handle = &app;  // lives to the end of the process
  (void)app.listen("deep-link://new-url",
                   [handle](std::string_view payload) { on_deep_link_urls(*handle, payload); });
  queue_launch_links(app);
}

std::string take_deep_links_json(platform::App& app) {
  std::vector<std::string> taken;
  {
    DeepLinks& state = deep_links_state(app);
    MutexLock lock(state.mutex);
    taken.swap(state.links);
  }
  return nlohmann::json(taken).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string take_sala_links_json(platform::App& app) {
  std::vector<SalaLink> taken;
  {
    SalaLinks& state = sala_links_state(app);
    MutexLock lock(state.mutex);
    taken.swap(state.links);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& link : taken)
    out.push_back({{"room", link.room},
                   {"hear", link.hear},
                   {"speak", link.speak},
                   {"go", link.go},
                   {"invalid", link.invalid}});
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolvera
