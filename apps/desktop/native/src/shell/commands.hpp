#pragma once
// The command bodies of this build and the record readers of command arguments. The index is
// generated from commands.table into the dispatcher (shell/dispatcher.hpp); bodies join here
// as their subsystems land, each under a name the table lists.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tolvera {

using CommandRecordReader = std::expected<void, std::string> (*)(const nlohmann::json&);

// The strict reader of a record argument; none for a record this build does not read yet
// (the dispatcher then accepts any object or array).
CommandRecordReader command_record_reader(std::string_view record);

}  // namespace tolvera
