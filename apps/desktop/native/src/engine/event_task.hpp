#pragma once
// The engine event task: the one receiver of a run's event channel. It turns each message,
// strictly in arrival order, into page events, log lines, tray updates and the bookkeeping
// of the engine record, and ends when every sender is gone. It runs on the asynchronous
// runtime (EngineEnv::spawn) without holding a thread while the channel is empty.

#include <memory>

#include "base/rt/task.hpp"
#include "engine/event.hpp"
#include "engine/record.hpp"

namespace tolvera {

rt::TaskHandle engine_event_task(platform::App& app, EngineEventReceiver events,
                                 TrayNotifierPtr tray, std::shared_ptr<EngineRecord> record);

// Handles one message as the task does (exposed for the task's own tests).
void engine_event_handle(platform::App& app, const TrayNotifierPtr& tray, EngineRecord& record,
                         EngineEvent event);

}  // namespace tolvera
