/*
 * Checks Link header parsing at three levels: the text of one link, the Link values of a whole
 * header set, and the lookup of the admin rights URL among them. Inputs are built in memory, so
 * nothing is sent. Successful parses are compared as whole values and failures by their exact
 * error text.
 */
#include "vcd_client/header_links.h"

#include <gtest/gtest.h>

namespace quillmark::vcd_client {
namespace {

// Two media types joined by a space count as one type string here. A link carrying just the first
// half is not a match.
constexpr char kRightsType[] = "application/vnd.vmware.admin.rights+xml application/vnd.vmware.admin.rights+json";

TEST(ParseSingleLinkTest, ReadsOrRefusesEachForm) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Link> want;
  };
  // A link needs a bracketed URL, a relation and a type, or the result is empty. Keys are read
  // left to right and overwrite: rel=a, type=t, rel=b ends with relation b.
  const Case cases[] = {
      {"rights link keeps the space in its type",
       "<https://vcd/api/admin/ext/rights>;rel=\"down\";type=\"application/vnd.vmware.admin.rights+xml "
       "application/vnd.vmware.admin.rights+json\"",
       Link{"https://vcd/api/admin/ext/rights", "down", kRightsType}},
      {"blanks around pieces and upper-case keys", "  <u> ; REL=\"up\" ;  Type=\"t\"  ", Link{"u", "up", "t"}},
      {"unquoted values", "<u>;rel=down;type=t", Link{"u", "down", "t"}},
      {"later key wins", "<u>;rel=a;type=t;rel=b", Link{"u", "b", "t"}},
      {"extra keys ignored", "<u>;title=\"x\";rel=a;type=t", Link{"u", "a", "t"}},
      {"doubled brackets are all removed", "<<u>>;rel=a;type=t", Link{"u", "a", "t"}},
      {"no type", "<u>;rel=\"down\"", std::nullopt},
      {"no relation", "<u>;type=\"t\"", std::nullopt},
      {"url not in brackets", "u;rel=a;type=t", std::nullopt},
      {"only the url", "<u>", std::nullopt},
      {"space before the equals sign", "<u>;rel =\"down\";type=\"t\"", std::nullopt},
      {"piece without equals sign", "<u>;rel;type=t", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSingleLink(c.text), c.want) << c.name;
  }
}

TEST(ParseLinksTest, ReadsEveryLinkOfEveryValue) {
  http::Header header;
  header.Add("link", "<a>;rel=\"first\";type=\"t1\"");
  header.Add("Content-Type", "text/plain");
  header.Add("Link", "<b>;rel=\"down\";type=\"t2\", <c>;rel=\"up\";type=\"t3\"");
  // An unreadable value is skipped and does not fail the links around it.
  header.Add("Link", "garbage");
  // Commas split links only outside brackets and quotes, so this value stays one link.
  header.Add("Link", "<d,e>;rel=\"x\";type=\"a, b\"");
  auto links = ParseLinks(header);
  ASSERT_TRUE(links) << links.error().Text();
  const std::vector<Link> want = {
      {"a", "first", "t1"}, {"b", "down", "t2"}, {"c", "up", "t3"}, {"d,e", "x", "a, b"}};
  EXPECT_EQ(*links, want);
}

TEST(ParseLinksTest, FailsWithoutUsableLinks) {
  http::Header none;
  none.Add("Content-Type", "text/plain");
  EXPECT_EQ(ParseLinks(none).error().Text(), "no Link headers present");

  http::Header bad;
  // The first value lacks a type and the second lacks brackets, so Link headers exist but none
  // yields a link.
  bad.Add("Link", "<u>;rel=\"down\"");
  bad.Add("Link", "u;rel=down;type=t");
  EXPECT_EQ(ParseLinks(bad).error().Text(), "unable to parse any Link headers");
}

TEST(FindAdminRightsLinkTest, TakesTheFirstDownLinkOfTheRightsType) {
  http::Header header;
  // Each of the first two links misses on one condition: this one has the wrong relation, the next
  // has half the type. Of the two full matches the earlier one wins.
  header.Add("Link", "<other>;rel=\"up\";type=\"" + std::string(kRightsType) + "\"");
  header.Add("Link", "<x>;rel=\"down\";type=\"application/vnd.vmware.admin.rights+xml\"");
  header.Add("Link", "<rights>;rel=\"down\";type=\"" + std::string(kRightsType) + "\"");
  header.Add("Link", "<second>;rel=\"down\";type=\"" + std::string(kRightsType) + "\"");
  auto url = FindAdminRightsLinkFromHeaders(header);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "rights");

  http::Header missing;
  missing.Add("Link", "<x>;rel=\"down\";type=\"application/vnd.vmware.admin.rights+xml\"");
  EXPECT_EQ(FindAdminRightsLinkFromHeaders(missing).error().Text(), "admin rights link not found");
  EXPECT_EQ(FindAdminRightsLinkFromHeaders(http::Header{}).error().Text(), "no Link headers present");
}

}  // namespace
}  // namespace quillmark::vcd_client
