#include "lib/context.hpp"

#include "build_info.hpp"
#include "platform/paths.hpp"

namespace tolvera {

platform::AppContext build_app_context() {
  platform::AppContext context;
  context.identifier = platform::kAppIdentifier;
  context.product_name = std::string(kProductName);
  context.version = std::string(kAppVersion);
  context.deep_link_schemes = {"tolvera"};
  return context;
}

}  // namespace tolvera
