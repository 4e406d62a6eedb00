// The command dispatcher: matching, argument errors, execution contexts, contained failures.

#include "shell/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/json/record.hpp"
#include "engine/start.hpp"
#include "platform_fake/recording_app.hpp"

namespace tolvera {
namespace {

// The error text, or "" for a success.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Queues task and pool work until the test runs it, and marks where each piece runs.
class ManualExecutors {
 public:
  DispatchExecutors executors() {
    return {[this](std::function<void()> f) { tasks_.push_back(std::move(f)); },
            [this](std::function<void()> f) { pool_.push_back(std::move(f)); }};
  }
  // Runs everything queued, tasks first, until nothing is left.
  void drain() {
    while (!tasks_.empty() || !pool_.empty()) {
      while (!tasks_.empty()) {
        auto f = std::move(tasks_.front());
        tasks_.pop_front();
        where = CommandContext::Task;
        f();
      }
      while (!pool_.empty()) {
        auto f = std::move(pool_.front());
        pool_.pop_front();
        where = CommandContext::Pool;
        f();
      }
    }
    where = CommandContext::Main;
  }
  size_t queued() const { return tasks_.size() + pool_.size(); }

  static inline thread_local CommandContext where = CommandContext::Main;

 private:
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> pool_;
};

struct Answer {
  bool done = false;
  std::expected<std::string, std::string> value = std::unexpected("unset");
};

class DispatcherTest : public testing::Test {
 protected:
  // Unknown names answer the framework's error like invoke_dispatcher.
  std::shared_ptr<Answer> call(const Dispatcher& d, std::string name, std::string args,
                               std::optional<std::vector<uint8_t>> body = std::nullopt) {
    auto answer = std::make_shared<Answer>();
    platform::CommandResponder respond =
        [answer](std::expected<platform::CommandReply, std::string> v) {
          EXPECT_FALSE(answer->done) << "answered twice";
          answer->done = true;
          if (!v) {
            answer->value = std::unexpected(std::move(v.error()));
          } else if (auto* text = std::get_if<std::string>(&*v)) {
            answer->value = std::move(*text);
          } else {
            answer->value = std::unexpected("raw bytes");
          }
        };
    platform::CommandInvocation invocation;
    invocation.window_label = "main";
    invocation.command = name;
    invocation.args_json = std::move(args);
    invocation.body = std::move(body);
    if (!d.dispatch(app_, std::move(invocation), respond))
      respond(std::unexpected("Command " + name + " not found"));
    return answer;
  }
  std::expected<std::string, std::string> run(const Dispatcher& d, std::string name,
                                              std::string args) {
    auto answer = call(d, std::move(name), std::move(args));
    exec_.drain();
    EXPECT_TRUE(answer->done);
    return answer->value;
  }

  platform::fake::RecordingApp app_;
  ManualExecutors exec_;
};

// Arguments that satisfy `spec`: every listed key with a value of its kind.
nlohmann::json satisfying_args(const CommandSpec& spec) {
  nlohmann::json args = nlohmann::json::object();
  for (const ArgSpec& arg : spec.args) {
    switch (arg.kind) {
      case ArgKind::Text:
      case ArgKind::OptText:
        args[arg.key] = "x";
        break;
      case ArgKind::Bool:
      case ArgKind::OptBool:
        args[arg.key] = true;
        break;
      case ArgKind::RecordList:
      case ArgKind::OptBytes:
        args[arg.key] = nlohmann::json::array();
        break;
      case ArgKind::OptRecord:
        args[arg.key] = nullptr;
        break;
      case ArgKind::Record:
        // The tray's and the captions' texts are required: the positional form fills them.
        args[arg.key] =
            arg.record == "TrayTexts"      ? nlohmann::json(std::vector<std::string>(20, "x"))
            : arg.record == "CaptionTexts" ? nlohmann::json(std::vector<std::string>(8, "x"))
                                           : nlohmann::json::object();
        break;
      case ArgKind::Json:
      case ArgKind::OptJson:
        args[arg.key] = nlohmann::json::object();
        break;
      default:  // the numbers
        args[arg.key] = 1;
    }
  }
  return args;
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher d(exec_.executors(), CommandBodies{});
  EXPECT_EQ(err(run(d, "Get_state", "{}")), "Command Get_state not found");
  EXPECT_EQ(err(run(d, "get_state ", "{}")), "Command get_state  not found");
  EXPECT_EQ(err(run(d, "get_stat", "{}")), "Command get_stat not found");
  EXPECT_EQ(find_command(""), nullptr);
}

TEST_F(DispatcherTest, IndexHasEveryNameOnceAndEachRunsInItsContext) {
  std::set<std::string_view> names;
  CommandBodies bodies;
  std::map<std::string_view, CommandContext> seen;
  for (const CommandSpec& spec : command_index()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    bodies[spec.name] = [&seen, name = spec.name](platform::App&, const CommandArgs&) {
      seen[name] = ManualExecutors::where;
      return CommandReply("null");
    };
  }

  Dispatcher d(exec_.executors(), std::move(bodies));
  for (const CommandSpec& spec : command_index()) {
    auto answer = run(d, std::string(spec.name), satisfying_args(spec).dump());
    ASSERT_TRUE(answer) << spec.name << ": " << answer.error();
    EXPECT_EQ(seen.at(spec.name), spec.context) << spec.name;
  }
}

// One line of commands.table, spelled back from the index the build generated: the same
// text modulo spacing, so a generator that drops or alters anything shows.
std::string table_line(const CommandSpec& spec) {
  static constexpr std::string_view kKinds[] = {
      "Text",      "OptText", "Bool", "OptBool", "U32",      "OptU32", "OptU64",    "Number",
      "OptNumber", "Wide",    "Json", "OptJson", "OptBytes", "Record", "OptRecord", "RecordList"};
  static_assert(std::size(kKinds) == static_cast<size_t>(ArgKind::RecordList) + 1,
                "one name per ArgKind, in its order");
  static constexpr std::string_view kContexts[] = {"main", "task", "pool"};
  std::string line = fmt::format("{} {}", spec.name, kContexts[static_cast<size_t>(spec.context)]);
  for (const ArgSpec& arg : spec.args) {
    fmt::format_to(std::back_inserter(line), " {}:{}", arg.key,
                   kKinds[static_cast<size_t>(arg.kind)]);
    if (!arg.record.empty()) fmt::format_to(std::back_inserter(line), "({})", arg.record);
  }
  return line;
}

TEST(CommandTable, IndexIsTheTableAndEveryBodyIsInIt) {
  std::ifstream file(TOLVERA_COMMAND_TABLE);
  ASSERT_TRUE(file) << TOLVERA_COMMAND_TABLE;
  std::vector<std::string> table;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string joined;
    for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty() && !joined.starts_with('#')) table.push_back(joined);
  }
  std::vector<std::string> index;
  for (const CommandSpec& spec : command_index()) index.push_back(table_line(spec));
  EXPECT_EQ(index, table);

  for (const auto& [name, body] : builtin_command_bodies())
    EXPECT_NE(find_command(name), nullptr) << name << " has a body but no line in the table";
}

TEST_F(DispatcherTest, ArgumentErrors) {
  Dispatcher d(exec_.executors(), CommandBodies{});
  struct Case {
    std::string command;
    std::string args;
    std::string expected;  // exact, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"copy_text", "{}",
       "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
      {"copy_text", "",
       "invalid args `text` for command `copy_text`: command copy_text missing required key text"},
      {"copy_text", R"({"text":null})",
       "invalid args `text` for command `copy_text`: invalid type: null*"},
      {"copy_text", R"({"text":5})",
       "invalid args `text` for command `copy_text`: invalid type: integer `5`*"},
      {"calib_begin", R"({"idx":-1})", "invalid args `idx` for command `calib_begin`: *"},
      {"calib_begin", R"({"idx":1.5})", "invalid args `idx` for command `calib_begin`: *"},
      {"calib_begin", R"({"idx":4294967296})", "invalid args `idx` for command `calib_begin`: *"},
      // the first failing argument decides
      {"calib_end", R"({"forced":1})",
       "invalid args `idx` for command `calib_end`: command calib_end missing required key idx"},
      {"calib_end", R"({"idx":1,"forced":1})", "invalid args `forced` for command `calib_end`: *"},
      {"set_bar_hit_rects", R"({"rects":{}})",
       "invalid args `rects` for command `set_bar_hit_rects`: *"},
      {"set_tray_texts", R"({"texts":"x"})",
       "invalid args `texts` for command `set_tray_texts`: invalid type: string \"x\", expected "
       "struct TrayTexts"},
      {"vcam_set_overlay", R"({"rgba":[1,256],"width":1,"height":1})",
       "invalid args `rgba` for command `vcam_set_overlay`: *"},
      // record arguments are read through their field lists, both forms
      {"set_runtime", R"({"runtime":{"signedIn":"yes"}})",
       "invalid args `runtime` for command `set_runtime`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"start_sala", R"({"join":["r1","listener",5]})",
       "invalid args `join` for command `start_sala`: invalid type: integer `5`, expected a "
       "string"},
      {"save_settings", R"({"settings":{"barOpacity":300}})",
       "invalid args `settings` for command `save_settings`: invalid value: integer `300`, "
       "expected u8"},
      {"check_devices", R"({"settings":7})",
       "invalid args `settings` for command `check_devices`: invalid type: integer `7`, expected "
       "struct Settings"},
      {"notifications_update", R"({"op":"add","item":{"id":"n1","at":"now"}})",
       "invalid args `item` for command `notifications_update`: invalid type: string \"now\", *"},
  };
  for (const Case& c : cases) {
    auto answer = run(d, c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    if (c.expected.ends_with('*'))
      EXPECT_TRUE(answer.error().starts_with(c.expected.substr(0, c.expected.size() - 1)))
          << answer.error();
    else
      EXPECT_EQ(answer.error(), c.expected);
  }
}

TEST_F(DispatcherTest, NullIsAbsentForOptionalsAndExtraKeysAreIgnored) {
  std::optional<std::string> path = "unset";
  std::string text;
  CommandBodies bodies;
  bodies["open_web"] = [&](platform::App&, const CommandArgs& a) {
    path = a.opt_text("path");
    return CommandReply("null");
  };
  bodies["copy_text"] = [&](platform::App&, const CommandArgs& a) {
    text = a.text("text");
    return CommandReply("null");
  };
  Dispatcher d(exec_.executors(), std::move(bodies));
  EXPECT_TRUE(run(d, "open_web", R"({"path":null})"));
  EXPECT_EQ(path, std::nullopt);
  EXPECT_TRUE(run(d, "copy_text", R"({"text":"hi","other":[1,{"x":2}]})"));
  EXPECT_EQ(text, "hi");
}

TEST_F(DispatcherTest, AsynchronousArgumentErrorAnswersFromTheTask) {
  Dispatcher d(exec_.executors(), CommandBodies{});
  auto answer = call(d, "calib_play", R"({"idx":-1})");
  EXPECT_FALSE(answer->done);  // dispatch returned before reading anything
  EXPECT_EQ(exec_.queued(), 1u);
  exec_.drain();
  ASSERT_TRUE(answer->done);
  EXPECT_TRUE(err(answer->value).starts_with("invalid args `idx` for command `calib_play`"));
}

TEST_F(DispatcherTest, CommandsWithoutBodyAnswerNotAvailable) {
  Dispatcher d(exec_.executors(), CommandBodies{});
  EXPECT_EQ(err(run(d, "vcam_status", "{}")), "command vcam_status is not available in this build");
  EXPECT_EQ(err(run(d, "kv_get", R"({"key":"a"})")),
            "command kv_get is not available in this build");
}

TEST_F(DispatcherTest, ThrowingPoolBodyAnswersAnErrorAndTheNextCallIsServed) {
  int calls = 0;
  CommandBodies bodies;
  bodies["get_state"] = [&](platform::App&, const CommandArgs&) -> CommandReply {
    if (++calls == 1) throw std::runtime_error("boom");
    return CommandReply(R"({"status":"idle"})");
  };
  Dispatcher d(exec_.executors(), std::move(bodies));
  auto first = run(d, "get_state", "{}");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("boom"), std::string::npos);
  EXPECT_EQ(run(d, "get_state", "{}").value_or(""), R"({"status":"idle"})");
}

TEST_F(DispatcherTest, OverlappingAsynchronousCallsBothAnswer) {
  CommandBodies bodies;
  bodies["get_state"] = [](platform::App&, const CommandArgs&) { return CommandReply("1"); };
  Dispatcher d(exec_.executors(), std::move(bodies));
  auto a = call(d, "get_state", "{}");
  auto b = call(d, "get_state", "{}");
  exec_.drain();
  EXPECT_TRUE(a->done && b->done);
}

// A payload that does not parse is refused as a whole, never read as an empty object.
TEST_F(DispatcherTest, UnreadablePayloadsAreArgumentErrors) {
  Dispatcher d(exec_.executors(), CommandBodies{});
  const std::string unreadable =
      "invalid args for command `copy_text`: the arguments could not be read: ";
  auto nested = [](std::size_t depth) {
    return R"({"text":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"{\"text\":\"a\xff\"}", unreadable + "not valid JSON"},
      {R"({"text":"\ud800"})", unreadable + "not valid JSON"},
      {R"({"text":"a")", unreadable + "not valid JSON"},
      {R"({"text":1e400})", unreadable + "not valid JSON"},
      {R"({"text":")" + std::string(16u << 20, 'a') + R"("})", unreadable + "more than 16 MiB"},
      {nested(129), unreadable + "nested deeper than 128 levels"},
      // at the limit the text parses and the argument itself is judged
      {nested(128),
       "invalid args `text` for command `copy_text`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err(run(d, "copy_text", c.args)), c.expected) << c.args.substr(0, 40);
}

TEST_F(DispatcherTest, BytesPayloadMeetsOnlyCommandsWithoutArguments) {
  CommandBodies bodies;
  bodies["get_state"] = [](platform::App&, const CommandArgs&) { return CommandReply("1"); };
  Dispatcher d(exec_.executors(), std::move(bodies));
  auto keyed = call(d, "copy_text", "{}", std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(keyed->done);
  EXPECT_EQ(err(keyed->value),
            "invalid args `text` for command `copy_text`: command copy_text expected a value for "
            "key text but the IPC call used a bytes payload");
  auto bare = call(d, "get_state", "{}", std::vector<uint8_t>{1, 2});
  exec_.drain();
  EXPECT_EQ(bare->value.value_or(""), "1");
}

// A room join in either form, read as the start_sala body reads it.
TEST_F(DispatcherTest, RoomJoinArguments) {
  CommandBodies bodies;
  bodies["start_sala"] = [](platform::App&, const CommandArgs& a) -> CommandReply {
    auto join = json::read_record<SalaJoin>(a.value("join"));
    if (!join) return std::unexpected(join.error());
    if (auto valid = validate_sala_join(*join); !valid) return std::unexpected(valid.error());
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", join->room, join->speaks, join->hears,
                       join->displayName, join->role, join->callVoice, join->owner);
  };
  Dispatcher d(exec_.executors(), std::move(bodies));
  struct Case {
    std::string args;
    std::string expected;  // the body's reply, or the error
  };
  const Case cases[] = {
      {R"({"join":["abcd","pt","en"]})", "abcd|pt|en||||false"},
      {R"({"join":["abcd","pt","en","Ana","listener","original",true]})",
       "abcd|pt|en|Ana|listener|original|true"},
      {R"({"join":{"room":"abcd","speaks":"pt","hears":"en","role":"listener"}})",
       "abcd|pt|en||listener||false"},
      {R"({"join":{"room":"abcd","speaks":"pt","hears":"en","room":"efgh"}})",
       "invalid args `join` for command `start_sala`: duplicate field `room` in struct SalaJoin"},
      {R"({"rects":[],"join":{"owner":true,"hears":"en","owner":false}})",
       "invalid args `join` for command `start_sala`: duplicate field `owner` in struct SalaJoin"},
  };
  for (const Case& c : cases) {
    auto answer = run(d, "start_sala", c.args);
    EXPECT_EQ(answer ? *answer : answer.error(), c.expected) << c.args;
  }
  // records in a list are held to the same rule
  EXPECT_EQ(err(run(d, "set_bar_hit_rects", R"({"rects":[{"x":1},{"x":1,"x":2}]})")),
            "invalid args `rects` for command `set_bar_hit_rects`: duplicate field `x` in struct "
            "HitRect");
}

}  // namespace
}  // namespace tolvera
