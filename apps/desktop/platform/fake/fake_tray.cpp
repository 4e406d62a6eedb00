#include "platform_fake/fake_tray.hpp"

namespace tolvera::platform::fake {

std::expected<void, std::string> FakeTrayIcon::set_tooltip(std::string_view text) {
  config_.tooltip = text;
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_icon(const TrayImage& image) {
  config_.icon = image;
  ++icons_set_;
  return {};
}

TrayMenuEntry* FakeTrayIcon::find(std::string_view id) {
  for (auto& entry : config_.menu)
    if (!entry.id.empty() && entry.id == id) return &entry;
  return nullptr;
}

const TrayMenuEntry* FakeTrayIcon::item(std::string_view id) const {
  return const_cast<FakeTrayIcon*>(this)->find(id);
}

std::vector<std::string> FakeTrayIcon::enabled_ids() const {
  std::vector<std::string> ids;
  for (const auto& entry : config_.menu)
    if (!entry.id.empty() && entry.visible && entry.enabled) ids.push_back(entry.id);
  return ids;
}

std::expected<void, std::string> FakeTrayIcon::set_item_label(std::string_view id,
                                                              std::string_view label) {
  auto* entry = find(id);
  if (!entry) return std::unexpected("no such item");
  entry->label = label;
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_item_enabled(std::string_view id, bool enabled) {
  auto* entry = find(id);
  if (!entry) return std::unexpected("no such item");
  entry->enabled = enabled;
  return {};
}

std::expected<void, std::string> FakeTrayIcon::set_item_accelerator(std::string_view id,
                                                                    std::string_view accelerator) {
  auto* entry = find(id);
  if (!entry) return std::unexpected("no such item");
  entry->accelerator = accelerator;
  return {};
}

std::expected<std::shared_ptr<TrayIcon>, std::string> FakeTrayHost::create(TrayConfig config) {
  if (creation_error_) return std::unexpected(*creation_error_);
  icon_ = std::make_shared<FakeTrayIcon>(std::move(config));
  return icon_;
}

void FakeTrayHost::confirm(ConfirmDialog dialog, std::function<void(bool)> answer) {
  dialog_ = std::move(dialog);
  answer_ = std::move(answer);
}

void FakeTrayHost::answer(bool confirmed) {
  auto answer = std::move(answer_);
  answer_ = nullptr;
  dialog_.reset();
  if (answer) answer(confirmed);
}

}  // namespace tolvera::platform::fake
