/*
 * Encodes short strings and decodes them back in both alphabets, then feeds malformed text to the
 * URL-safe decoder and compares the exact message.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"}) {
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      auto back = Base64Decode(Base64Encode(s, a), a);
      ASSERT_TRUE(back) << s;
      EXPECT_EQ(*back, s);
    }
  }
  // The bytes fb ff fe split into the 6-bit values 62, 63, 63, 62, the two digits on which the
  // alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff\xfe"), "+//+");
  EXPECT_EQ(Base64Encode("\xfb\xff\xfe", Base64Alphabet::kUrlSafe), "-__-");
}

TEST(Base64Test, RejectsForeignAlphabetAndBadPadding) {
  // The offset is that of the offending byte, the start of an incomplete group ("Zm9vZm9" gives
  // 4), or the input length when padding ends early ("Zg=" gives 3).
  struct Case {
    std::string in, want;
  } cases[] = {
      {"+//+", "illegal base64 data at input byte 0"},  // standard characters in the URL-safe alphabet
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vZm9", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in, Base64Alphabet::kUrlSafe);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillmark::core
