#include "shell/updater.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/net/http.hpp"
#include "engine/record.hpp"
#include "platform/app_framework.hpp"
#include "platform/base64.hpp"
#include "platform/env.hpp"
#include "platform/first_frame.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/services.hpp"
#include "shell/context.hpp"
#include "shell/run_events.hpp"

namespace tolvera {

std::atomic<bool> restart_requested{false};

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::updater";
constexpr std::string_view kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::string_view kInstallRunning = "An update is already being installed";
// The longest a restarting task waits for the exit handling to begin.
constexpr auto kRestartPark = std::chrono::seconds(30);

// The override as a one-element list in the log: quotes, backslashes and control characters
// escaped.
std::string quoted_list(std::string_view text) {
  std::string out = "[\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"]";
}

// An endpoint as the updater takes it: an absolute http(s) address with a host.
std::optional<std::string> parse_endpoint(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->host().empty()) return std::nullopt;
  return std::string(text);
}

std::string fill_placeholders(std::string endpoint, const UpdaterSetup& setup) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", setup.target},
      {"{{arch}}", setup.arch},
      {"{{current_version}}", setup.version}};
  for (const auto& [name, value] : fills)
    for (size_t at = endpoint.find(name); at != std::string::npos; at = endpoint.find(name, at))
      endpoint.replace(at, name.size(), value), at += value.size();
  return endpoint;
}

// The configured endpoints, or the override when VQ_UPDATE_URL passes the prefix test.
std::vector<std::string> chosen_endpoints(platform::App& app, const UpdaterSetup& setup) {
  std::vector<std::string> configured;
  for (const std::string& e : setup.config.endpoints)
    if (auto parsed = parse_endpoint(fill_placeholders(e, setup))) configured.push_back(*parsed);
  auto raw = app.services().env().var("VQ_UPDATE_URL");
  if (!raw || !is_valid_utf8(*raw)) return configured;
  const std::string_view value = trim(*raw);
  if (value.empty()) return configured;
  if (!value.starts_with("https://") && !value.starts_with("http://127.0.0.1") &&
      !value.starts_with("http://localhost"))
    return configured;
  std::vector<std::string> chosen;
  if (auto parsed = parse_endpoint(fill_placeholders(std::string(value), setup)))
    chosen.push_back(*parsed);
  log::info(kLogTarget, "updater: endpoint override {}", quoted_list(value));
  return chosen;
}

std::expected<FoundUpdate, std::string> read_manifest(const json& manifest,
                                                      const Updater& updater) {
  const json* version = manifest.is_object() ? &manifest["version"] : nullptr;
  if (!version || !version->is_string()) return std::unexpected(std::string("no version"));
  FoundUpdate update;
  update.version = version->get<std::string>();
  if (update.version.starts_with('v')) update.version.erase(0, 1);
  update.currentVersion = updater.currentVersion;
  if (auto it = manifest.find("notes"); it != manifest.end() && it->is_string())
    update.notes = it->get<std::string>();
  if (auto it = manifest.find("pub_date"); it != manifest.end() && it->is_string()) {
    update.date = update_date_text(it->get_ref<const std::string&>());
    if (!update.date) return std::unexpected(std::string("bad pub_date"));
  }
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() ||
      !platforms->contains(updater.platformKey))
    return std::unexpected("no package for " + updater.platformKey);
  const json& entry = (*platforms)[updater.platformKey];
  if (!entry.is_object() || !entry.value("url", json()).is_string() ||
      !entry.value("signature", json()).is_string())
    return std::unexpected(std::string("bad platform entry"));
  update.url = entry["url"].get<std::string>();
  if (!update.url.starts_with("https://")) return std::unexpected(std::string(kInsecure));
  auto signature = platform::base64_decode(entry["signature"].get<std::string>());
  if (!signature) return std::unexpected(std::string("the signature is not base64"));
  update.signature = std::move(*signature);
  return update;
}

// One endpoint's answer: an update, nothing newer (204 or a version not above ours), or why
// it is unusable.
std::expected<std::optional<FoundUpdate>, std::string> ask_endpoint(const std::string& url,
                                                                    const Updater& updater) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(30);
  net::http_trust_from_env(request);
  auto response = net::http_send(request);
  if (!response) return std::unexpected(response.error().text);
  if (response->status == 204) return std::optional<FoundUpdate>();
  if (response->status != 200) return std::unexpected(fmt::format("status {}", response->status));
  json manifest = json::parse(response->body, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected(std::string("not JSON"));
  auto update = read_manifest(manifest, updater);
  if (!update) return std::unexpected(update.error());
  if (!version_newer(update->version, updater.currentVersion)) return std::optional<FoundUpdate>();
  return std::optional<FoundUpdate>(std::move(*update));
}

void emit_progress(platform::App& app, std::string_view stage, uint64_t downloaded,
                   std::optional<uint64_t> total) {
  std::string payload = fmt::format(R"({{"stage":"{}","downloaded":{},"total":{}}})", stage,
                                    downloaded, total ? std::to_string(*total) : "null");
  (void)app.emit("vq://update-progress", payload);
}

// The program's own restart: marks the exit and asks for it, then holds this task until the
// exit handling reaches the runtime (its loops stopping), so no answer goes out before.
void restart_program(platform::App& app) {
  restart_requested.store(true);
  app.exit(0);
  auto loops = app.try_state<ShellLoops>();
  const auto deadline = std::chrono::steady_clock::now() + kRestartPark;
  while (std::chrono::steady_clock::now() < deadline && !(loops && loops->stopping()))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

UpdaterSetup default_updater_setup() {
  UpdaterSetup setup;
  setup.config = updater_config();
  setup.version = std::string(kAppVersion);
  // The launcher: a restart shows its first frame as any start does.
  setup.program = platform::program_path().value_or(std::filesystem::path());
  setup.body = platform::executable_path().value_or(std::filesystem::path());
  setup.restart = &restart_program;
  return setup;
}

std::expected<Updater, std::string> updater_build(platform::App& app) {
  const UpdaterSetup& setup = app.state<UpdaterSetup>();
  std::vector<std::string> endpoints = chosen_endpoints(app, setup);
  Updater updater;
  updater.currentVersion = setup.version;
  updater.platformKey = setup.target + "-" + setup.arch;
  for (const std::string& e : endpoints) {
    if (!e.starts_with("https:")) return std::unexpected(std::string(kInsecure));
    updater.endpoints.push_back(e);
  }
  if (updater.endpoints.empty()) return std::unexpected(std::string(kNoEndpoints));
  return updater;
}

std::expected<std::optional<FoundUpdate>, std::string> updater_check(const Updater& updater) {
  std::string reasons;
  for (const std::string& url : updater.endpoints) {
    auto answer = ask_endpoint(url, updater);
    if (answer) return answer;
    log::warn(kLogTarget, "updater: {} unusable: {}", url, answer.error());
    if (answer.error() == kInsecure) return answer;
  }
  return std::unexpected(std::string("Could not fetch a valid release manifest from the remote"));
}

bool version_newer(std::string_view candidate, std::string_view current) {
  struct Version {
    uint64_t part[3] = {0, 0, 0};
    std::string pre;
  };
  auto read = [](std::string_view text) -> std::optional<Version> {
    Version v;
    if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
      v.pre = std::string(text.substr(dash + 1));
      if (v.pre.empty()) return std::nullopt;
      text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v.part[i]);
      if (ec != std::errc() || end == text.data()) return std::nullopt;
      text.remove_prefix(static_cast<size_t>(end - text.data()));
      if (i < 2) {
        if (!text.starts_with('.')) return std::nullopt;
        text.remove_prefix(1);
      }
    }
    if (!text.empty()) return std::nullopt;
    return v;
  };
  auto a = read(candidate);
  auto b = read(current);
  if (!a || !b) return false;
  for (int i = 0; i < 3; ++i)
    if (a->part[i] != b->part[i]) return a->part[i] > b->part[i];
  // A release is newer than its own pre-releases; pre-releases compare as text.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return a->pre > b->pre;
}

std::optional<std::string> update_date_text(std::string_view t) {
  auto number = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20 || t[4] != '-' ||
      t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  size_t at = 19;
  std::string fraction;
  if (t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction += t[at++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  fraction.resize(9, '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  std::string offset;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = "+00:00:00";
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    auto oh = number(at + 1, 2), om = number(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    const bool negative = t[at] == '-' && (*oh != 0 || *om != 0);
    offset = fmt::format("{}{:02}:{:02}:00", negative ? '-' : '+', *oh, *om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute,
                     *second, fraction, offset);
}

std::string update_info_json(const FoundUpdate& update) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json(*v).dump() : std::string("null");
  };
  return fmt::format(R"({{"version":{},"currentVersion":{},"notes":{},"date":{}}})",
                     json(update.version).dump(), json(update.currentVersion).dump(),
                     text_or_null(update.notes), text_or_null(update.date));
}

CommandReply update_check_task(platform::App& app) {
  auto updater = updater_build(app);
  if (!updater) return std::unexpected(updater.error());
  auto found = updater_check(*updater);
  if (!found) return std::unexpected(found.error());
  if (*found)
    log::info(kLogTarget, "updater: {} -> {} available", (*found)->currentVersion,
              (*found)->version);
  std::string answer = *found ? update_info_json(**found) : std::string("null");
  PendingUpdate& pending = app.state<PendingUpdate>();
  {
    MutexLock lock(pending.mutex);
    pending.update = std::move(*found);
  }
  return answer;
}

CommandReply update_install_task(platform::App& app) {
  // A second install would clear the first's work folder as an interrupted install's leftover
  // while the first still downloads into it.
  static std::atomic<bool> installing{false};
  if (installing.exchange(true)) return std::unexpected(std::string(kInstallRunning));
  struct Release {
    ~Release() { installing.store(false); }
  } release;
  auto slot = app.try_state<EngSlot>();
  if (auto record = slot ? slot->existing() : nullptr; record && engine_is_running(*record))
    return std::unexpected(std::string("translation_on"));
  std::optional<FoundUpdate> update;
  {
    PendingUpdate& pending = app.state<PendingUpdate>();
    MutexLock lock(pending.mutex);
    update.swap(pending.update);
  }
  if (!update) {
    auto updater = updater_build(app);
    if (!updater) return std::unexpected(updater.error());
    auto found = updater_check(*updater);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("no update"));
    update = std::move(**found);
  }
  const UpdaterSetup& setup = app.state<UpdaterSetup>();
  uint64_t downloaded = 0;
  InstallProgress progress{[&](uint64_t chunk, std::optional<uint64_t> total) {
                             downloaded += chunk;
                             emit_progress(app, "download", downloaded, total);
                           },
                           [&] { emit_progress(app, "install", 0, std::nullopt); }};
  if (auto installed = updater_install(setup, *update, progress); !installed)
    return std::unexpected(installed.error());
  emit_progress(app, "restart", 0, std::nullopt);
  quitting_flag.exchange(true);
  if (setup.restart) setup.restart(app);
  return std::string("null");
}

}  // namespace tolvera
