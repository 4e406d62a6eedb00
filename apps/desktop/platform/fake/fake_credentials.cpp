#include "platform_fake/fake_credentials.hpp"

namespace tolvera::platform::fake {

void FakeCredentialStore::set_fault(Fault fault) {
  MutexLock lock(mutex_);
  fault_ = std::move(fault);
}

void FakeCredentialStore::set_read_back(const std::string& user, std::optional<std::string> text) {
  MutexLock lock(mutex_);
  read_backs_[user] = std::move(text);
}

void FakeCredentialStore::put_raw(const std::string& user, std::string bytes,
                                  const std::string& service) {
  MutexLock lock(mutex_);
  entries_[{service, user}] = std::move(bytes);
}

std::optional<std::string> FakeCredentialStore::raw(const std::string& user,
                                                    const std::string& service) const {
  MutexLock lock(mutex_);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeCredentialStore::users(const std::string& service) const {
  MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k.first == service) out.push_back(k.second);
  }
  return out;
}

std::vector<std::string> FakeCredentialStore::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

void FakeCredentialStore::clear_calls() {
  MutexLock lock(mutex_);
  calls_.clear();
}

std::optional<std::string> FakeCredentialStore::fault_for(CredentialOp op,
                                                          const CredentialEntry& entry,
                                                          const char* verb) {
  calls_.push_back(std::string(verb) + " " + entry.user());
  if (!fault_) return std::nullopt;
  return fault_(op, entry.user());
}

std::expected<std::optional<std::string>, std::string> FakeCredentialStore::read_bytes(
    const CredentialEntry& entry) {
  MutexLock lock(mutex_);
  if (auto e = fault_for(CredentialOp::Get, entry, "get")) return std::unexpected(*e);
  if (auto rb = read_backs_.find(entry.user()); rb != read_backs_.end()) return rb->second;
  auto it = entries_.find({entry.service(), entry.user()});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeCredentialStore::write_bytes(const CredentialEntry& entry,
                                                                  std::string_view bytes) {
  MutexLock lock(mutex_);
  if (auto e = fault_for(CredentialOp::Set, entry, "set")) return std::unexpected(*e);
  entries_[{entry.service(), entry.user()}] = std::string(bytes);
  return {};
}

std::expected<bool, std::string> FakeCredentialStore::delete_entry(const CredentialEntry& entry) {
  MutexLock lock(mutex_);
  if (auto e = fault_for(CredentialOp::Delete, entry, "delete")) return std::unexpected(*e);
  return entries_.erase({entry.service(), entry.user()}) > 0;
}

}  // namespace tolvera::platform::fake
