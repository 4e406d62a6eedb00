// The pages' small key-value store in the credential vault. The dispatcher runs these on the
// blocking pool; the vault's own lock serialises them. Values are never logged.

#include <nlohmann/json.hpp>

#include "settings/vault.hpp"
#include "shell/commands.hpp"

namespace tolvera {
namespace {

std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandReply kv_get(platform::App& app, const CommandArgs& args) {
  // A read that fails looks like an absent value to the page: never an error.
  try {
    std::optional<std::string> value = kv_get_blocking(app, args.text("key"));
    return value ? json_text(*value) : std::string("null");
  } catch (...) {
    return std::string("null");
  }
}

CommandReply kv_set(platform::App& app, const CommandArgs& args) {
  auto written = kv_set_blocking(app, args.text("key"), args.text("value"));
  if (!written) return std::unexpected(std::move(written.error()));
  return std::string("null");
}

CommandReply kv_remove(platform::App& app, const CommandArgs& args) {
  auto removed = kv_remove_blocking(app, args.text("key"));
  if (!removed) return std::unexpected(std::move(removed.error()));
  return std::string("null");
}

}  // namespace

void add_vault_commands(CommandBodies& bodies) {
  bodies["kv_get"] = &kv_get;
  bodies["kv_set"] = &kv_set;
  bodies["kv_remove"] = &kv_remove;
}

}  // namespace tolvera
