#pragma once
// Sign-in and room links received by the application, queued until the pages take them.
// Links never travel in event payloads: events only announce that a queue gained entries.
//
// Thread contract: every function may run on any thread; each queue is touched only under
// its own lock, the two are never held together, and no event is sent under either.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

struct SalaLink {
  std::string room = {};
  std::string hear = {};
  std::string speak = {};
  bool go = false;
  bool invalid = false;
  bool operator==(const SalaLink&) const = default;
};

// Managed state: received sign-in links, oldest first, no two equal.
struct DeepLinks {
  Mutex mutex;
  std::vector<std::string> links TOLVERA_GUARDED_BY(mutex);
};

// Managed state: received room links, oldest first, no two equal, at most kMaxSalaLinks.
struct SalaLinks {
  Mutex mutex;
  std::vector<SalaLink> links TOLVERA_GUARDED_BY(mutex);
};

// The link scheme the application owns.
inline constexpr std::string_view kDeepLinkScheme = "tolvera";

inline constexpr size_t kMaxSalaLinks = 5;
inline constexpr size_t kMaxSignInLinkBytes = 4096;
// Sign-in links nobody takes must not pile up for the whole run: past this the oldest go.
inline constexpr size_t kMaxDeepLinks = 32;

DeepLinks& deep_links_state(platform::App& app);
SalaLinks& sala_links_state(platform::App& app);

// A room link ("tolvera://sala/<room>?hear=..&speak=..&go=1") read into its record; none for
// any other text. A bad room part gives the record marked invalid.
std::optional<SalaLink> parse_sala_link(std::string_view text);

// Appends `records`, each replacing an equal one queued before; keeps the newest five.
void sala_links_append(std::vector<SalaLink>& queue, const std::vector<SalaLink>& records);

// Queues a trimmed sign-in link unless it is too long or already queued; true when queued.
bool queue_sign_in_link(std::vector<std::string>& queue, std::string_view link);

// Listener of "deep-link://new-url": `payload_json` is a JSON array of URLs.
void on_deep_link_urls(platform::App& app, std::string_view payload_json);

// The links the process was started with, queued without any event.
void queue_launch_links(platform::App& app);

// Registers the link schemes, listens for new links and queues the launch links.
void setup_deep_links(platform::App& app, const std::vector<std::string>& schemes);

// The bodies of take_deep_links and take_sala_links: the queue's JSON, emptied.
std::string take_deep_links_json(platform::App& app);
std::string take_sala_links_json(platform::App& app);

}  // namespace tolvera
