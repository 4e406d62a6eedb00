#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "support/release_signing.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using test::TempDir;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    test::write_text(file_, std::string(200'000, 'x') + "release body");
    signer_ = test::make_signing_key(dir_.path(), "release");
    other_ = test::make_signing_key(dir_.path(), "other");
  }
  MinisignKey key(const test::SigningKey& k) {
    auto read = minisign_read_key(k.pub_text());
    EXPECT_TRUE(read) << read.error();
    return read.value_or(MinisignKey{});
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "package.tar.gz";
  test::SigningKey signer_, other_;
};

// Both of minisign's forms verify and give the trusted comment; what was changed after
// signing, or signed by another key, does not.
TEST_F(MinisignTest, VerifiesBothFormsAndRefusesWhatDoesNotMatch) {
  const std::string prehashed = test::sign_file(signer_, file_);
  const std::string legacy = test::sign_file(signer_, file_, true);
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << "expected an ED signature";
  ASSERT_NE(legacy.find("\nRW"), std::string::npos) << "expected an Ed signature";
  for (const std::string* sig : {&prehashed, &legacy}) {
    auto verified = minisign_verify_file(key(signer_), *sig, file_);
    ASSERT_TRUE(verified) << verified.error() << "\n" << *sig;
    EXPECT_EQ(*verified, "release") << "the signed trusted comment is what a caller relies on";
  }

  // The same signatures checked against another key: its key id differs.
  EXPECT_FALSE(minisign_verify_file(key(other_), prehashed, file_));
  // The other key's signature with its id rewritten to ours: the signature itself fails.
  std::string forged = test::sign_file(other_, file_);
  const size_t line = forged.find('\n') + 1;
  const size_t end = forged.find('\n', line);
  auto sig = platform::base64_decode(forged.substr(line, end - line));
  ASSERT_TRUE(sig);
  const MinisignKey ours = key(signer_);
  std::copy(ours.keyId.begin(), ours.keyId.end(), sig->begin() + 2);
  forged.replace(line, end - line, platform::base64_encode(*sig));
  EXPECT_FALSE(minisign_verify_file(ours, forged, file_));

  std::string edited = prehashed;
  edited.replace(edited.find("trusted comment: release"), 24, "trusted comment: releasE");
  EXPECT_FALSE(minisign_verify_file(key(signer_), edited, file_));

  std::string tampered = test::read_text(file_);
  tampered[100'000] ^= 1;
  test::write_text(file_, tampered);
  EXPECT_FALSE(minisign_verify_file(key(signer_), prehashed, file_));
  EXPECT_FALSE(minisign_verify_file(key(signer_), legacy, file_));
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(minisign_read_key(""));
  EXPECT_FALSE(minisign_read_key("untrusted comment: x\nRWRnotbase64!!\n"));
  const std::string good = test::sign_file(signer_, file_);
  for (const std::string& bad :
       {std::string(), good.substr(0, good.rfind("trusted comment")), std::string("a\nb\nc\nd\n")})
    EXPECT_FALSE(minisign_verify_file(key(signer_), bad, file_)) << bad;
}

}  // namespace
}  // namespace tolvera
