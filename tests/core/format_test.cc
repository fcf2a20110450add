/*
 * Compares text helpers with fixed results: quoting, JSON escaping, integer parsing, UTF-8 repair
 * and URL query decoding. Functions that can fail are checked for the exact message as well, since
 * it names the input at fault. The JSON escaper gets the widest sweep, with each special byte
 * moved through a longer text.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

TEST(FormatTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, ValueOrNilAndBool) {
  EXPECT_EQ(ValueOrNil(std::optional<int>()), "<nil>");
  EXPECT_EQ(ValueOrNil(std::optional<int>(15)), "15");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(HexBytes("\x01\xab"), "01ab");
}

TEST(FormatTest, ParseInt64AcceptsSignsAndNamesWhatIsWrong) {
  std::string err;
  EXPECT_EQ(ParseInt64("+42", &err), 42);
  // The negative limit is one larger in magnitude than the positive one, so these digits fit with
  // a minus sign and are out of range without it.
  EXPECT_EQ(ParseInt64("-9223372036854775808", &err), INT64_MIN);
  EXPECT_FALSE(ParseInt64("9223372036854775808", &err));
  EXPECT_EQ(err, R"("9223372036854775808" is out of the range of 64-bit integers)");
  EXPECT_FALSE(ParseInt64("1x", &err));
  EXPECT_EQ(err, R"("1x" is not an integer)");
  EXPECT_FALSE(ParseInt64("", &err));
  EXPECT_EQ(err, R"("" is not an integer)");
}

TEST(FormatTest, AppendJsonStringEscapesAtEveryPositionOfARun) {
  // The plain runs are scanned in blocks: put each special byte at every
  // offset of a text longer than two blocks.
  struct Case {
    std::string_view in;
    std::string_view html;   // escape_html = true
    std::string_view plain;  // escape_html = false
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // cut sequence at the end
  };
  for (const Case& c : cases) {
    // Head and tail together hold 40 plain bytes, so only the position of the special byte
    // changes, from the very start (0) to the very end (40).
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string head(at, 'a');
      // No tail here: the text must end inside the two-byte sequence, so the escaper runs out of
      // input instead of meeting a wrong second byte.
      const std::string tail = c.in == "\xC3" ? std::string() : std::string(40 - at, 'b');
      for (const bool html : {true, false}) {
        // Starts non-empty to show that the function appends and leaves earlier content in place.
        std::string out = "x";
        AppendJsonString(out, head + std::string(c.in) + tail, html);
        EXPECT_EQ(out, "x\"" + head + std::string(html ? c.html : c.plain) + tail + "\"")
            << "byte " << Quote(c.in) << " at " << at << " html " << html;
      }
    }
  }
}

TEST(FormatTest, ToValidUtf8ReplacesBadBytes) {
  // C3 opens a two-byte sequence but "(" cannot continue it, so just the C3 is replaced and the
  // "(" survives.
  EXPECT_EQ(ToValidUtf8("ok\xC3(x"), "ok\xEF\xBF\xBD(x");
  EXPECT_EQ(ToValidUtf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace quillmark::core

namespace quillmark::core {
namespace {

TEST(FormatTest, QueryUnescapeDecodesAndRefusesBrokenEscapes) {
  EXPECT_EQ(*QueryUnescape("a%20b+c%2Fd"), "a b c/d");
  EXPECT_EQ(*QueryUnescape("a+b", /*plus_is_space=*/false), "a+b");
  EXPECT_EQ(QueryUnescape("x%zz").error().Text(), "invalid URL escape \"%zz\"");
  // An escape cut off by the end of the input is reported with what is there, here two characters
  // instead of three.
  EXPECT_EQ(QueryUnescape("x%2").error().Text(), "invalid URL escape \"%2\"");
}

TEST(FormatTest, ParseQuerySplitsPairsInOrderAndRefusesSemicolons) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*ParseQuery("lang=de&embedded=true&lang=en"), (Pairs{{"lang", "de"}, {"embedded", "true"}, {"lang", "en"}}));
  // Empty segments between ampersands are dropped, while a name without a value is kept with an
  // empty one. Splitting comes before unescaping and uses the first equals sign, so %3D and the
  // later "=" both end up in the value of "c".
  EXPECT_EQ(*ParseQuery("a=&&b&c=x%3Dy+z=w"), (Pairs{{"a", ""}, {"b", ""}, {"c", "x=y z=w"}}));
  EXPECT_EQ(*ParseQuery(""), Pairs{});
  EXPECT_EQ(ParseQuery("lang=en;x=1").error().Text(), "invalid semicolon separator in query");
  // One broken pair fails the whole query; the good pair before it is not returned.
  EXPECT_EQ(ParseQuery("ok=1&bad=%g1").error().Text(), "invalid URL escape \"%g1\"");
}

}  // namespace
}  // namespace quillmark::core
