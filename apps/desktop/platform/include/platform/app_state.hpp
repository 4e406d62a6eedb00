#pragma once
// Managed state: the values start-up registers for the whole run.

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/sync.hpp"

namespace tolvera::platform {

// One value per type for the whole run, handed out by type to every thread. Values are
// never replaced or removed; each carries its own lock.
class StateRegistry {
 public:
  // False (and `value` dropped) when a value of T is already registered.
  template <class T>
  bool add(std::shared_ptr<T> value) {
    return add_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }
  // Registered types, in registration order.
  std::vector<std::type_index> order() const;

  bool add_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_erased(std::type_index type) const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::type_index> order_ TOLVERA_GUARDED_BY(mutex_);
};

}  // namespace tolvera::platform
