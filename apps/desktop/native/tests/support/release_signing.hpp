#pragma once
// Keys and signatures made by Debian's `minisign`, as a release is signed, for the updater's
// tests. Paths are the test's own temporary files, so the commands take them as they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace tolvera::test {

inline bool minisign_available() {
  return std::system("command -v minisign >/dev/null 2>&1") == 0;
}

// A password-less key pair in `dir`: "<name>.pub" and "<name>.key".
struct SigningKey {
  std::filesystem::path pub;
  std::filesystem::path key;
  std::string pub_text() const { return read_text(pub); }
};

inline SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".key")};
  const std::string cmd =
      "minisign -G -W -p '" + k.pub.string() + "' -s '" + k.key.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return k;
}

// The signature file's text: prehashed ("ED") unless `legacy` ("Ed").
inline std::string sign_file(const SigningKey& k, const std::filesystem::path& file,
                             bool legacy = false, const std::string& trusted = "release") {
  const std::filesystem::path sig = file.string() + ".minisig";
  const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                          k.key.string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                          "' -t '" + trusted + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_text(sig);
}

}  // namespace tolvera::test
