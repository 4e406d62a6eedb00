#pragma once
// A tray host that keeps what the program shows: the menu with each entry's label, enabled
// state and accelerator, the tooltip and the last icon. Tests answer the confirmation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace tolvera::platform::fake {

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(TrayConfig config) : config_(std::move(config)) {}
  std::expected<void, std::string> set_tooltip(std::string_view text) override;
  std::expected<void, std::string> set_icon(const TrayImage& image) override;
  std::expected<void, std::string> set_item_label(std::string_view id,
                                                  std::string_view label) override;
  std::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled) override;
  std::expected<void, std::string> set_item_accelerator(std::string_view id,
                                                        std::string_view accelerator) override;

  const TrayConfig& config() const { return config_; }
  const std::vector<TrayMenuEntry>& menu() const { return config_.menu; }
  const TrayMenuEntry* item(std::string_view id) const;
  // The ids of the enabled, shown entries, in menu order.
  std::vector<std::string> enabled_ids() const;
  const std::string& tooltip() const { return config_.tooltip; }
  const TrayImage& icon() const { return config_.icon; }
  int icons_set() const { return icons_set_; }

 private:
  TrayMenuEntry* find(std::string_view id);
  TrayConfig config_;
  int icons_set_ = 0;
};

class FakeTrayHost final : public TrayHost {
 public:
  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayConfig config) override;
  bool light_theme() override { return light_; }
  void confirm(ConfirmDialog dialog, std::function<void(bool)> answer) override;

  void set_light_theme(bool light) { light_ = light; }
  void fail_creation(std::string error) { creation_error_ = std::move(error); }
  // The icon made last; none before create().
  FakeTrayIcon* icon() const { return icon_.get(); }
  const std::optional<ConfirmDialog>& dialog() const { return dialog_; }
  // Closes the open confirmation with the confirming button or otherwise.
  void answer(bool confirmed);

 private:
  bool light_ = false;
  std::optional<std::string> creation_error_;
  std::shared_ptr<FakeTrayIcon> icon_;
  std::optional<ConfirmDialog> dialog_;
  std::function<void(bool)> answer_;
};

}  // namespace tolvera::platform::fake
