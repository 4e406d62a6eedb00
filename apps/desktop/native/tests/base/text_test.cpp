#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tolvera {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000x\u2029"), "x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_blank(" \u2003 "));
}

TEST(Text, LowerCaseIsFullUnicode) {
  EXPECT_EQ(to_lower("ÁUDIO Ç"), "áudio ç");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower("ΣΑ"), "σα");
  EXPECT_EQ(to_lower("A\xFF"), "a\xFF");  // invalid bytes pass through
}

TEST(Text, AsciiCaseHelpers) {
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(equals_ignore_ascii_case("Tolvera:Speaker", "tolvera:speaker"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("x (vb-audio)", " (VB-Audio)"));
  EXPECT_FALSE(ends_with_ignore_ascii_case("o", "long"));
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("olá"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
}

}  // namespace
}  // namespace tolvera
