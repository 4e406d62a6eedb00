#include "audio/app_key.hpp"

#include <gtest/gtest.h>

namespace tolvera {
namespace {

TEST(AppKey, MatchesTheExecutableFileNameNeverAPackage) {
  struct Case {
    const char* key;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"exe:zoom.exe", "C:\\Program Files\\Zoom\\bin\\Zoom.exe", true},
      {"exe:zoom.exe", "C:/Program Files/Zoom/bin/ZOOM.EXE", true},
      {"exe:teams", "/usr/share/teams/teams", true},
      {"exe:zoom.exe", "C:\\zoom.exe.bak", false},
      {"exe:zoom.exe", "", false},
      {"exe:", "C:\\dir\\", false},
      // Packages name another system's install folders: never here.
      {"pkg:MSTeams|8wekyb3d8bbwe",
       "C:\\Program Files\\WindowsApps\\MSTeams_24.1.0_x64__8wekyb3d8bbwe\\ms-teams.exe", false},
      {"pkg:msteams|8wekyb3d8bbwe",
       "C:\\Program Files\\WindowsApps\\MSTeams_24.1.0_x64__8wekyb3d8bbwe\\ms-teams.exe", false},
      {"pkg:msteams|8wekyb3d8bbwe", "C:\\Apps\\msteams_1__8wekyb3d8bbwe\\t.exe", false},
      {"pkg:msteams", "C:\\Program Files\\WindowsApps\\msteams_1__x\\t.exe", false},
      {"zoom.exe", "C:\\zoom.exe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app_key_matches(c.key, c.path), c.want) << c.key << " " << c.path;
}

}  // namespace
}  // namespace tolvera
