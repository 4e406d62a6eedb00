#pragma once
// The native commands the pages invoke: the index of every command name with its arguments
// and where its body runs (generated from commands.table), the argument reading, and the
// handler the framework calls.
//
// Thread contract: dispatch() is called on the main thread (the framework's invoke handler);
// main-context bodies run there, task bodies on the runtime's workers, pool bodies on its
// blocking pool. The index is immutable; a Dispatcher holds no state between invocations.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime_override.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

enum class CommandContext {
  Main,  // on the main thread, answered before dispatch returns
  Task,  // on a runtime worker
  Pool,  // a task whose body runs on the blocking pool
};

enum class ArgKind {
  Text,
  OptText,
  Bool,
  OptBool,
  U32,
  OptU32,
  OptU64,
  Number,     // any number as a 32-bit float
  OptNumber,  // the same, optional
  Wide,       // any number as a 64-bit float
  Json,       // any value
  OptJson,
  OptBytes,  // array of integers 0..255
  Record,    // object by field name or array by position
  OptRecord,
  RecordList,  // array of records
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};  // Record and RecordList: the record's name
};

struct CommandSpec {
  std::string_view name;
  CommandContext context;
  std::span<const ArgSpec> args;
};

// Every command the pages may invoke, in index order.
std::span<const CommandSpec> command_index();
// Exact, byte-for-byte match; allocates nothing.
const CommandSpec* find_command(std::string_view name);

// The arguments of one invocation, read and checked against the command's specs before the
// body runs; the typed getters then cannot fail for a listed key.
class CommandArgs {
 public:
  explicit CommandArgs(std::shared_ptr<const nlohmann::json> args);
  const nlohmann::json& value(std::string_view key) const;  // null when absent
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  float number(std::string_view key) const;
  std::optional<float> opt_number(std::string_view key) const;
  double wide(std::string_view key) const;

 private:
  std::shared_ptr<const nlohmann::json> args_;
};

// A body's answer: compact JSON text, or the error text (answered as a JSON string); a body
// that answers raw bytes (not JSON) sets `bytes`.
struct CommandReply : std::expected<std::string, std::string> {
  using expected::expected;
  CommandReply(std::expected<std::string, std::string> reply) : expected(std::move(reply)) {}
  static CommandReply raw(std::vector<uint8_t> data) {
    CommandReply reply{std::string()};
    reply.bytes = platform::RawBytes{std::move(data)};
    return reply;
  }
  std::optional<platform::RawBytes> bytes;

  // Exact matches, so a comparison never has to choose between std::expected's own.
  friend bool operator==(const CommandReply& a, const std::unexpected<std::string>& b) {
    return !a.has_value() && a.error() == b.error();
  }
  friend bool operator==(const CommandReply& a, const std::string& v) {
    return a.has_value() && !a.bytes && *a == v;
  }
  friend bool operator==(const CommandReply& a, const char* v) {
    return a.has_value() && !a.bytes && *a == v;
  }
  friend bool operator==(const CommandReply& a, const CommandReply& b) {
    return static_cast<const expected&>(a) == static_cast<const expected&>(b) &&
           a.bytes.has_value() == b.bytes.has_value() &&
           (!a.bytes || a.bytes->bytes == b.bytes->bytes);
  }
};
using CommandBody = std::function<CommandReply(platform::App&, const CommandArgs&)>;
using CommandBodies = std::map<std::string_view, CommandBody, std::less<>>;

// Where task and pool bodies run.
struct DispatchExecutors {
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::function<void()>)> spawn_blocking;
};

// Checks `args` (a JSON object) against `spec`; the first failing argument's error text.
std::expected<void, std::string> check_command_args(const CommandSpec& spec,
                                                    const nlohmann::json& args);

// "command <name> is not available in this build"
std::string not_available_error(std::string_view command);

class Dispatcher {
 public:
  // Commands without a body answer not_available_error().
  Dispatcher(DispatchExecutors executors, CommandBodies bodies);
  Dispatcher(DispatchExecutors executors, std::shared_ptr<const CommandBodies> bodies);

  // False for an unknown name (nothing answered); otherwise exactly one answer follows. A
  // payload that does not parse, a bytes payload for a command with arguments, and a field
  // given twice in a record argument are argument errors; the body never runs.
  bool dispatch(platform::App& app, platform::CommandInvocation invocation,
                platform::CommandResponder respond) const;

 private:
  DispatchExecutors executors_;
  std::shared_ptr<const CommandBodies> bodies_;
};

// The bodies this build has.
CommandBodies builtin_command_bodies();

// The framework's invoke handler: the built-in bodies on the application's runtime; an
// unknown name answers "Command <name> not found".
void invoke_dispatcher(platform::App& app, platform::CommandInvocation invocation,
                       platform::CommandResponder respond);

}  // namespace tolvera
