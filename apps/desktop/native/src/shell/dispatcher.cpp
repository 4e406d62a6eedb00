#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json/read.hpp"
#include "platform/log.hpp"
#include "shell/commands.hpp"

namespace tolvera {

std::expected<void, std::string> read_command_record(std::string_view record,
                                                     const nlohmann::json& v);

namespace {

using json::Value;
using K = ArgKind;
using C = CommandContext;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::dispatcher";

// ---- the index ---------------------------------------------------------------------------

// kIndex, generated from commands.table.
#include "command_index.inc"

// Length first, then bytes: a lookup compares only names of the asked length.
bool name_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

const std::vector<const CommandSpec*>& sorted_index() {
  static const std::vector<const CommandSpec*> sorted = [] {
    std::vector<const CommandSpec*> out;
    for (const CommandSpec& spec : kIndex) out.push_back(&spec);
    std::sort(out.begin(), out.end(), [](const CommandSpec* a, const CommandSpec* b) {
      return name_less(a->name, b->name);
    });
    return out;
  }();
  return sorted;
}

// ---- reading one argument ----------------------------------------------------------------

std::expected<void, std::string> read_record_shape(const Value& v, std::string_view record) {
  if (v.is_object() || v.is_array()) return {};
  return std::unexpected(json::invalid_type(v, fmt::format("struct {}", record)));
}

template <class R>
std::expected<void, std::string> drop_value(const R& read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

// Reads a present, non-null value as `spec` says.
std::expected<void, std::string> read_present(const ArgSpec& spec, const Value& v) {
  switch (spec.kind) {
    case K::Text:
    case K::OptText:
      return drop_value(json::read_string(v));
    case K::Bool:
    case K::OptBool:
      return drop_value(json::read_bool(v));
    case K::U32:
    case K::OptU32:
      return drop_value(json::read_u32(v));
    case K::OptU64:
      return drop_value(json::read_u64(v));
    case K::Number:
    case K::OptNumber:
      return drop_value(json::read_f32(v));
    case K::Wide:
      return drop_value(json::read_f64(v));
    case K::Json:
    case K::OptJson:
      return {};
    case K::OptBytes:
      return drop_value(json::read_list(v, json::read_u8));
    case K::Record:
    case K::OptRecord:
      return read_command_record(spec.record, v);
    case K::RecordList: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      for (const Value& element : v)
        if (auto r = read_command_record(spec.record, element); !r) return r;
      return {};
    }
  }
  return {};
}

bool record_kind(ArgKind kind) {
  return kind == K::Record || kind == K::OptRecord || kind == K::RecordList;
}

const ArgSpec* find_arg(const CommandSpec& spec, std::string_view key) {
  for (const ArgSpec& arg : spec.args)
    if (arg.key == key) return &arg;
  return nullptr;
}

using Repeated = std::map<std::string, std::string, std::less<>>;  // argument key -> field

// Per argument, the first field named twice in an object read as a record. The parser keeps
// the last value of a repeated key, so only a pass over the text itself sees the first one.
class RepeatedFields {
 public:
  explicit RepeatedFields(const CommandSpec& spec) : spec_(spec) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Value::binary_t&) { return true; }
  bool start_object(std::size_t) {
    bool record = opens_record();
    frames_.push_back({true, record, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& frame = frames_.back();
    if (frames_.size() == 1) argument_ = k;
    if (frame.record && !frame.keys.insert(k).second) found.try_emplace(argument_, k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back({false, false, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Repeated found;

 private:
  struct Frame {
    bool object;
    bool record;
    std::set<std::string> keys;
  };

  // An argument's value itself, or an element of a record list.
  bool opens_record() const {
    if (frames_.empty() || !frames_[0].object) return false;
    const ArgSpec* arg = find_arg(spec_, argument_);
    if (arg == nullptr) return false;
    if (frames_.size() == 1) return arg->kind == K::Record || arg->kind == K::OptRecord;
    return frames_.size() == 2 && !frames_[1].object && arg->kind == K::RecordList;
  }

  const CommandSpec& spec_;
  std::vector<Frame> frames_;
  std::string argument_;
};

Repeated repeated_fields(const CommandSpec& spec, std::string_view text) {
  if (std::none_of(spec.args.begin(), spec.args.end(),
                   [](const ArgSpec& arg) { return record_kind(arg.kind); }))
    return {};
  RepeatedFields finder(spec);
  Value::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, true);
  return std::move(finder.found);
}

// Why a payload could not be parsed, in the product's words: the parser's own text names
// library internals.
std::string unreadable_args(std::string_view command, std::string_view text,
                            const json::ParseLimits& limits) {
  std::string reason = "not valid JSON";
  if (text.size() > limits.max_bytes)
    reason = fmt::format("more than {} MiB", limits.max_bytes >> 20);
  else if (!json::within_limits(text, limits))
    reason = fmt::format("nested deeper than {} levels", limits.max_depth);
  return fmt::format("invalid args for command `{}`: the arguments could not be read: {}", command,
                     reason);
}

bool optional_kind(ArgKind kind) {
  switch (kind) {
    case K::OptText:
    case K::OptBool:
    case K::OptU32:
    case K::OptU64:
    case K::OptNumber:
    case K::OptJson:
    case K::OptBytes:
    case K::OptRecord:
      return true;
    default:
      return false;
  }
}

const Value& null_value() {
  static const Value null;
  return null;
}

void respond_error(const platform::CommandResponder& respond, std::string text) {
  respond(std::unexpected(std::move(text)));
}

// Runs a body; an exception stays inside this call and becomes the answer.
CommandReply run_body(const CommandBody& body, std::string_view name, platform::App& app,
                      const CommandArgs& args) {
  try {
    return body(app, args);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "command {} failed: {}", name, e.what());
    return std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    log::error(kLogTarget, "command {} failed", name);
    return std::unexpected(fmt::format("command {} failed", name));
  }
}

}  // namespace

std::expected<void, std::string> read_command_record(std::string_view record, const Value& v) {
  if (auto reader = command_record_reader(record)) return reader(v);
  return read_record_shape(v, record);
}

std::span<const CommandSpec> command_index() {
  return kIndex;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& sorted = sorted_index();
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), name,
      [](const CommandSpec* spec, std::string_view n) { return name_less(spec->name, n); });
  if (it == sorted.end() || (*it)->name != name) return nullptr;
  return *it;
}

std::string not_available_error(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

namespace {

std::expected<void, std::string> check_args(const CommandSpec& spec, const Value& args,
                                            const Repeated& repeated) {
  for (const ArgSpec& arg : spec.args) {
    const Value* found = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) found = &*it;
    }
    if (optional_kind(arg.kind) && (found == nullptr || found->is_null())) continue;
    if (found == nullptr) {
      return std::unexpected(
          json::invalid_args(arg.key, spec.name, json::missing_required_key(spec.name, arg.key)));
    }
    if (auto it = repeated.find(arg.key); it != repeated.end()) {
      std::string error = json::duplicate_field(it->second);
      if (!arg.record.empty())
        fmt::format_to(std::back_inserter(error), " in struct {}", arg.record);
      return std::unexpected(json::invalid_args(arg.key, spec.name, error));
    }
    if (auto r = read_present(arg, *found); !r)
      return std::unexpected(json::invalid_args(arg.key, spec.name, r.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_command_args(const CommandSpec& spec, const Value& args) {
  return check_args(spec, args, {});
}

// ---- CommandArgs -------------------------------------------------------------------------

CommandArgs::CommandArgs(std::shared_ptr<const Value> args) : args_(std::move(args)) {}

const Value& CommandArgs::value(std::string_view key) const {
  if (!args_ || !args_->is_object()) return null_value();
  auto it = args_->find(key);
  return it == args_->end() ? null_value() : *it;
}

std::string CommandArgs::text(std::string_view key) const {
  return json::read_string(value(key)).value_or(std::string());
}
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  auto r = json::read_string(value(key));
  return r ? std::optional(std::move(*r)) : std::nullopt;
}
bool CommandArgs::boolean(std::string_view key) const {
  return json::read_bool(value(key)).value_or(false);
}
std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  auto r = json::read_bool(value(key));
  return r ? std::optional(*r) : std::nullopt;
}
uint32_t CommandArgs::u32(std::string_view key) const {
  return json::read_u32(value(key)).value_or(0);
}
std::optional<uint32_t> CommandArgs::opt_u32(std::string_view key) const {
  auto r = json::read_u32(value(key));
  return r ? std::optional(*r) : std::nullopt;
}
std::optional<uint64_t> CommandArgs::opt_u64(std::string_view key) const {
  auto r = json::read_u64(value(key));
  return r ? std::optional(*r) : std::nullopt;
}
float CommandArgs::number(std::string_view key) const {
  return json::read_f32(value(key)).value_or(0.0f);
}
std::optional<float> CommandArgs::opt_number(std::string_view key) const {
  auto r = json::read_f32(value(key));
  return r ? std::optional(*r) : std::nullopt;
}
double CommandArgs::wide(std::string_view key) const {
  return json::read_f64(value(key)).value_or(0.0);
}

// ---- Dispatcher --------------------------------------------------------------------------

Dispatcher::Dispatcher(DispatchExecutors executors, CommandBodies bodies)
    : Dispatcher(std::move(executors), std::make_shared<const CommandBodies>(std::move(bodies))) {}

Dispatcher::Dispatcher(DispatchExecutors executors, std::shared_ptr<const CommandBodies> bodies)
    : executors_(std::move(executors)), bodies_(std::move(bodies)) {}

bool Dispatcher::dispatch(platform::App& app, platform::CommandInvocation invocation,
                          platform::CommandResponder respond) const {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;

  CommandBody body;
  if (auto it = bodies_->find(spec->name); it != bodies_->end()) body = it->second;
  if (!body) {
    body = [name = spec->name](platform::App&, const CommandArgs&) -> CommandReply {
      return std::unexpected(not_available_error(name));
    };
  }

  // Read inside the task for asynchronous commands, so a large payload never holds up the
  // main thread; the same error texts either way.
  auto read = [spec](const platform::CommandInvocation& invocation)
      -> std::expected<CommandArgs, std::string> {
    if (invocation.body && !spec->args.empty()) {
      std::string_view key = spec->args.front().key;
      return std::unexpected(
          json::invalid_args(key, spec->name, json::bytes_payload_for_key(spec->name, key)));
    }
    std::string_view text = invocation.args_json;
    if (text.empty()) text = "{}";
    const json::ParseLimits limits;
    auto parsed = json::parse(text, limits);
    if (!parsed) return std::unexpected(unreadable_args(spec->name, text, limits));
    auto args = std::make_shared<Value>(std::move(*parsed));
    if (auto checked = check_args(*spec, *args, repeated_fields(*spec, text)); !checked)
      return std::unexpected(checked.error());
    return CommandArgs(std::move(args));
  };

  auto answer = [](const platform::CommandResponder& respond, CommandReply reply) {
    if (reply && reply.bytes)
      respond(platform::CommandReply(std::move(*reply.bytes)));
    else if (reply)
      respond(std::move(*reply));
    else
      respond_error(respond, std::move(reply.error()));
  };

  switch (spec->context) {
    case C::Main: {
      auto args = read(invocation);
      if (!args) {
        respond_error(respond, std::move(args.error()));
        return true;
      }
      answer(respond, run_body(body, spec->name, app, *args));
      return true;
    }
    case C::Task:
      executors_.spawn([&app, spec, body = std::move(body), read, answer,
                        invocation = std::move(invocation), respond = std::move(respond)] {
        auto args = read(invocation);
        if (!args) return respond_error(respond, std::move(args.error()));
        answer(respond, run_body(body, spec->name, app, *args));
      });
      return true;
    case C::Pool:
      executors_.spawn([&app, spec, body = std::move(body), read, answer,
                        spawn_blocking = executors_.spawn_blocking,
                        invocation = std::move(invocation), respond = std::move(respond)] {
        auto args = read(invocation);
        if (!args) return respond_error(respond, std::move(args.error()));
        spawn_blocking([&app, spec, body, answer, args = std::move(*args), respond] {
          answer(respond, run_body(body, spec->name, app, args));
        });
      });
      return true;
  }
  return true;
}

}  // namespace tolvera
