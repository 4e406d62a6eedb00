#pragma once
// An in-memory credential store that records every call and can be told to fail, to read
// back something else, or to hold bytes that are not text.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/paths.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

enum class CredentialOp { Get, Set, Delete };

class FakeCredentialStore : public CredentialStore {
 public:
  // Asked before every call; an error text makes the call fail with it.
  using Fault = std::function<std::optional<std::string>(CredentialOp, const std::string& user)>;
  void set_fault(Fault fault);

  // Reads of `user` answer `text` (no value: not found) whatever is stored.
  void set_read_back(const std::string& user, std::optional<std::string> text);

  // Direct access to the stored bytes, by user name, bypassing checks and the call log.
  void put_raw(const std::string& user, std::string bytes,
               const std::string& service = kAppIdentifier);
  std::optional<std::string> raw(const std::string& user,
                                 const std::string& service = kAppIdentifier) const;
  // Every stored user name of `service`, in ascending order.
  std::vector<std::string> users(const std::string& service = kAppIdentifier) const;

  // "get NAME", "set NAME", "delete NAME" in call order (the attempt is logged even when it
  // fails).
  std::vector<std::string> calls() const;
  void clear_calls();

 protected:
  std::expected<std::optional<std::string>, std::string> read_bytes(
      const CredentialEntry& entry) override;
  std::expected<void, std::string> write_bytes(const CredentialEntry& entry,
                                               std::string_view bytes) override;
  std::expected<bool, std::string> delete_entry(const CredentialEntry& entry) override;

 private:
  std::optional<std::string> fault_for(CredentialOp op, const CredentialEntry& entry,
                                       const char* verb) TOLVERA_REQUIRES(mutex_);

  mutable Mutex mutex_;
  Fault fault_ TOLVERA_GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, std::string> entries_
      TOLVERA_GUARDED_BY(mutex_);  // (service, user)
  std::map<std::string, std::optional<std::string>> read_backs_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::string> calls_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform::fake
