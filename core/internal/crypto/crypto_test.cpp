/*
 * Checks sealing and base64 through the public functions alone, comparing exact error texts so
 * that each case proves which check refused the input. Where success is expected, value_or
 * supplies a text that differs from the expected one, so a failed call cannot pass as a match.
 */
#include "internal/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace velquin::crypto {
namespace {

TEST(Crypto, RoundTripWithFreshNonces) {
  const std::string plain = R"([{"key":"token","value":"s3cr\u00e9t","enabled":true}])";
  auto a = Encrypt(plain, "key");
  auto b = Encrypt(plain, "key");
  ASSERT_TRUE(a && b);
  // Same text and key, yet different output, because each call draws its own nonce.
  EXPECT_NE(*a, *b);
  for (const auto* sealed : {&*a, &*b}) {
    auto raw = Base64Decode(*sealed);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
    auto opened = Decrypt(*sealed, "key");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  // Empty text still seals to 28 bytes, nonce and tag, so this passes through authentication,
  // unlike the empty ciphertext in Failures.
  auto empty = Encrypt("", "key");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Decrypt(*empty, "key").value_or("x"), "");
  auto wrong = Decrypt(*a, "other");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "message authentication failed");
}

TEST(Crypto, KeyIsCutOrZeroPaddedTo32Bytes) {
  const std::string k40 = "0123456789abcdef0123456789ABCDEF-extra!!";
  ASSERT_EQ(k40.size(), 40u);
  auto sealed = Encrypt("x", k40);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Decrypt(*sealed, k40.substr(0, 32)).value_or(""), "x");

  auto short_key = Encrypt("y", "abcde");
  ASSERT_TRUE(short_key);
  // Five key bytes plus 27 explicit zeros make the same 32-byte key as "abcde" alone.
  EXPECT_EQ(Decrypt(*short_key, std::string("abcde") + std::string(27, '\0')).value_or(""), "y");
  EXPECT_FALSE(Decrypt(*short_key, "abcdf"));
}

TEST(Crypto, Failures) {
  struct Case {
    const char* name;
    std::string ciphertext, key, want;
  } cases[] = {
      {"empty key first", "", "", "encryption key is empty"},
      {"not base64", "@@@@", "k", "illegal base64 data at input byte 0"},
      {"bad padding", "QUJD=", "k", "illegal base64 data at input byte 4"},
      {"shorter than a nonce", Base64Encode(std::string(11, 'n')), "k", "ciphertext too short"},
      {"nonce without tag", Base64Encode(std::string(12, 'n')), "k",
       "message authentication failed"},
      {"27 bytes", Base64Encode(std::string(27, 'n')), "k", "message authentication failed"},
  };
  // The first case leaves both inputs empty, which proves the key is tested first. The last has 27
  // bytes, one short of nonce plus tag.
  for (const auto& c : cases) {
    auto r = Decrypt(c.ciphertext, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(Decrypt("", "k").value_or("x"), "");
  auto e = Encrypt("x", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "encryption key is empty");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text).value_or("?"), c.bytes) << c.text;
  }
  // A line break between groups is skipped, while padding ends the data: the second "Zg==" below
  // is refused.
  EXPECT_EQ(Base64Decode("Zm9v\r\nZg==").value_or("?"), "foof");
  EXPECT_FALSE(Base64Decode("Zm9"));
  EXPECT_FALSE(Base64Decode("Zg==Zg=="));
  EXPECT_FALSE(Base64Decode("Zm9v_w=="));
}

}  // namespace
}  // namespace velquin::crypto
