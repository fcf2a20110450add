// The streaming XML decoder against the tree decoder: whatever the streaming
// one decodes, the tree one accepts and reads the same; what it declines, the
// public decoder still answers as the tree one does.
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/files.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/decoders.h"
#include "vcd_client/records/samples_dir.h"
#include "vcd_client/records/vcd_records.h"

namespace quillmark::vcd_records {
namespace {

// Also serves as a mark: Corpus compares the folder it is walking with this path to tell seeds
// from samples.
const std::filesystem::path kSeeds = std::filesystem::path(QUILLMARK_SOURCE_DIR) / "tests/fuzz/seeds/records_xml";

// What each decoder made of a document: the stored form, or nothing.
struct Outcome {
  std::optional<std::string> tree;    // error text kept apart
  // Filled only when tree is empty, so a failure can say why the tree refused the document.
  std::string tree_error;
  std::optional<std::string> stream;  // nullopt: declined or failed
};

// Runs both decoders on the same text and keeps their stored forms, so results of any record type
// can be compared as plain strings. The stream's error is dropped, because a decline and a failure
// mean the same to these tests: the tree has to answer.
template <class T>
Outcome Both(std::string_view doc) {
  Outcome o;
  auto tree = DecodeXmlTree<T>(doc);
  if (tree) {
    o.tree = EncodeStored(*tree);
  } else {
    o.tree_error = tree.error().Text();
  }
  if (auto stream = DecodeXmlStream<T>(doc)) o.stream = EncodeStored(*stream);
  return o;
}

using Compare = std::function<Outcome(std::string_view)>;
// Keys are the root element names of the documents, which the corpus test relies on to find a
// document's own kind. ExtensionService is the exception: its root is Service, and that test maps
// it by hand.
const std::map<std::string, Compare, std::less<>> kKinds = {
    {"SupportedVersions", Both<vcd::SupportedVersions>},
    {"Session", Both<vcd::Session>},
    {"VCloud", Both<vcd::VCloud>},
    {"AdminOrg", Both<vcd::AdminOrg>},
    {"AdminVdc", Both<vcd::AdminVdc>},
    {"VApp", Both<vcd::VApp>},
    {"Vm", Both<vcd::Vm>},
    {"User", Both<vcd::User>},
    {"Role", Both<vcd::Role>},
    {"VimServerReferences", Both<vcd::VimServerReferences>},
    {"VimServer", Both<vcd::VimServer>},
    {"Task", Both<vcd::Task>},
    {"Error", Both<vcd::TaskErr>},
    {"ExtensionService", Both<vcd::ExtensionService>},
    {"Entity", Both<vcd::Entity>},
};

// The streaming decoder never says more than the tree one.
void ExpectAgree(const Outcome& o, const std::string& what) {
  // The check goes one way. A stream without a result is accepted here whatever the tree said;
  // tests that need the stream to succeed check that themselves.
  if (!o.stream) return;
  // An ASSERT leaves only this helper, so the caller's loop goes on to its next document. It also
  // guards the dereference of the tree's result below.
  ASSERT_TRUE(o.tree) << what << ": the stream decoded what the tree refused: " << o.tree_error;
  ASSERT_EQ(*o.stream, *o.tree) << what;
}

// Documents of every kind: the fuzz seeds and the public samples.
std::vector<std::pair<std::string, std::string>> Corpus() {
  // Pairs of file path and document text; the path is there for failure messages.
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& dir : {kSeeds, Samples().dir}) {
    // The samples path is empty when the folder was not found, and a directory iterator throws on
    // a folder that does not exist, so both are passed over. An opted-out run is then left with
    // the seeds alone.
    if (dir.empty() || !std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const auto ext = entry.path().extension();
      // Seeds are taken whatever their extension; from the samples folder only .xml and .golden
      // files are.
      if (!entry.is_regular_file() || (ext != ".xml" && ext != ".golden" && dir != kSeeds)) continue;
      auto text = core::ReadFile(entry.path().string());
      if (!text) continue;
      // A copy, since a seed may lose its leading byte: 3<Vm/> becomes <Vm/>, while a seed that
      // already starts with < stays whole.
      std::string doc = *text;
      // A seed's first byte picks the kind in the fuzz harness.
      if (dir == kSeeds && !doc.empty() && doc.front() != '<') doc.erase(0, 1);
      docs.emplace_back(entry.path().string(), std::move(doc));
    }
  }
  return docs;
}

// Finds the root's local name by scanning text, without either decoder, so the choice of kind does
// not depend on the code under test. For <?xml version="1.0"?><v:Vm name="a"> it passes over the
// declaration, takes v:Vm up to the space and returns Vm.
std::string RootName(std::string_view doc) {
  for (std::size_t at = doc.find('<'); at != std::string_view::npos; at = doc.find('<', at + 1)) {
    if (at + 1 < doc.size() && (doc[at + 1] == '?' || doc[at + 1] == '!')) continue;
    // When no delimiter follows, end is npos and the length below is huge; substr cuts it to the
    // rest of the text, so an unfinished <Vm gives Vm.
    const std::size_t end = doc.find_first_of(" \t\r\n/>", at);
    std::string name(doc.substr(at + 1, end - at - 1));
    if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
    return name;
  }
  // No element at all: the empty name equals no key of kKinds.
  return {};
}

TEST(StreamDecode, AgreesWithTheTreeOnEveryKnownDocument) {
  // A missing folder fails here unless opted out. There is no skip as in the samples test, because
  // the seeds can still be checked without the samples.
  if (Samples().dir.empty() && !Samples().opted_out) {
    FAIL() << "sample documents missing: " << Samples().problem << "; QUILLMARK_SKIP_SAMPLES=1 runs without them";
  }
  const auto docs = Corpus();
  // With no documents the loops below would not run and nothing would be compared.
  ASSERT_FALSE(docs.empty());
  int streamed = 0;
  for (const auto& [file, doc] : docs) {
    // Each document is read as every kind, not just its own, so the decoders must also agree on a
    // root or fields that do not belong to the record.
    for (const auto& [kind, both] : kKinds) {
      const Outcome o = both(doc);
      ExpectAgree(o, file + " as " + kind);
      // A document of its own kind that the tree reads must not need it.
      if ((kind == RootName(doc) || (kind == "ExtensionService" && RootName(doc) == "Service")) && o.tree) {
        // Stricter than ExpectAgree: for a document of its own kind that the tree accepts, a
        // decline counts as a failure, although the answer would still be right.
        EXPECT_TRUE(o.stream) << file << " as " << kind << " was declined";
        streamed += o.stream ? 1 : 0;
      }
    }
  }
  // Guards against a run where agreement holds only because the stream hardly ever answered.
  EXPECT_GE(streamed, 5);
}

// Small edits at every place of small documents: each edit either keeps the
// document in the streaming decoder's reach, with the same result, or sends
// it to the tree decoder.
TEST(StreamDecode, AgreesWithTheTreeOnEditedDocuments) {
  // Kept short because the work grows with length: a base of n bytes gives 29 inserts at each of n
  // + 1 places and n erasures, so 100 bytes make 3029 documents. The Vm base uses the vcloud
  // prefix on HostResource before declaring it in the same tag; the Session base mixes quote
  // styles and line breaks.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"Vm", R"(<?xml version="1.0"?><Vm xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" status="4" name="a b" id="urn:vm:1"><Description>d</Description><ovf:VirtualHardwareSection><ovf:Item><rasd:Connection xmlns:vcloud="http://www.vmware.com/vcloud/v1.5" vcloud:ipAddressingMode="POOL" vcloud:primaryNetworkConnection="true">n</rasd:Connection><rasd:HostResource vcloud:capacity="1" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5">h</rasd:HostResource></ovf:Item></ovf:VirtualHardwareSection><VmSpecSection Modified="true"><NumCpus>2</NumCpus><DiskSection><DiskSettings><SizeMb>3</SizeMb></DiskSettings></DiskSection></VmSpecSection></Vm>)"},
      {"ExtensionService", R"(<Service xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" name="s"><Namespace>n</Namespace><Enabled> true </Enabled><vmext:ApiFilters><vmext:ApiFilter><vmext:UrlPattern>/a</vmext:UrlPattern></vmext:ApiFilter><vmext:ApiFilter><vmext:UrlPattern>/b</vmext:UrlPattern></vmext:ApiFilter></vmext:ApiFilters></Service>)"},
      {"Session", "<Session org=\"o\">\n  <Link rel=\"down\" href=\"h\"/>\n  <Link rel='up'\n href=\"x\"></Link>\n</Session>\n"},
  };
  // Valid and invalid pieces side by side: &#x41; is the letter A, while &#0; and &#xD800; name
  // code points that XML does not allow. The NUL is built with std::string(1, '\0') because a
  // literal "\0" would convert to an empty string.
  const std::vector<std::string> inserts = {
      " ", "\r\n", "\r", "\t", "&amp;", "&lt;", "&#x41;", "&#65;", "&#x1F600;", "&#0;", "&#xD800;", "&bogus;", "&",
      "<!-- c -->", "<![CDATA[ x\r\n]]>", "<?pi x?>", "<x/>", "</x>", "<", ">", "\"", "'", "=", "/", ":",
      "xmlns:ovf=\"urn:o\" ", "\xC3\xA9", std::string(1, '\0'), "<!DOCTYPE x>",
  };
  int streamed = 0;
  for (const auto& [kind, base] : bases) {
    const Compare& both = kKinds.at(kind);
    // The upper bound is included, so text is also added after the last byte, where only some
    // content may follow the root.
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::string& insert : inserts) {
        // A fresh copy each time, so a document differs from its base by exactly one edit.
        std::string doc = base;
        doc.insert(at, insert);
        const Outcome o = both(doc);
        // PrintToString escapes carriage returns and NUL bytes, which would otherwise garble the
        // message.
        ExpectAgree(o, "insert " + testing::PrintToString(insert) + " at " + std::to_string(at) + " of " + base);
        streamed += o.stream ? 1 : 0;
      }
      // At the end there is nothing to erase, and the base would be checked unedited.
      if (at < base.size()) {
        std::string doc = base;
        doc.erase(at, 1);
        ExpectAgree(both(doc), "erase at " + std::to_string(at) + " of " + base);
      }
    }
  }
  // Counts inserts only. It makes sure many edited documents really went through the stream, since
  // ExpectAgree passes on each decline.
  EXPECT_GT(streamed, 1000);
}

// Constructs replies use, each taken by the streaming decoder and read as the
// tree reads it.
TEST(StreamDecode, TakesWhatRepliesUse) {
  struct Case {
    std::string name;
    std::string kind;
    std::string doc;
  };
  // No expected values are written out; the tree's reading is the standard. The rows must
  // therefore be ones the tree accepts, even where strict XML would not, as with a prefix declared
  // twice on one element. Rows about line ends use ordinary literals so that \r can be written as
  // an escape.
  const std::vector<Case> cases = {
      {"references in text and attributes", "Entity",
       R"(<Entity name="a&amp;b &lt;&gt;&quot;&apos;&#65;&#x42;&#xe9;"><Description>x &amp; &#x1F600; y</Description></Entity>)"},
      {"line ends", "Entity",
       "<Entity name=\"a\r\nb\rc\nd\te\"><Description>l1\r\nl2\rl3<![CDATA[c\r\nd]]></Description></Entity>"},
      {"white space alone", "Vm", "<Vm><Description> \n </Description><VAppScopedLocalId> <!-- c --> </VAppScopedLocalId></Vm>"},
      {"white space around elements", "Vm",
       "<Vm>\n  <Description>\n  <x/>  </Description>\n  <VAppScopedLocalId><x/> </VAppScopedLocalId>\n</Vm>"},
      {"text around comments and elements", "Vm", "<Vm><Description>a<!--c-->b<x>no</x>c<![CDATA[]]>d</Description></Vm>"},
      {"declaration after use", "Vm",
       R"(<Vm><ovf:VirtualHardwareSection xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"><ovf:Item><rasd:Connection v:ipAddressingMode="DHCP" xmlns:v="http://www.vmware.com/vcloud/v1.5" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">n</rasd:Connection></ovf:Item></ovf:VirtualHardwareSection></Vm>)"},
      {"prefix declared twice on one element", "Vm",
       R"(<a:Vm xmlns:a="urn:one" xmlns:a="http://www.vmware.com/vcloud/v1.5"><a:Description>d</a:Description></a:Vm>)"},
      {"wrong namespace", "VimServer",
       R"(<VimServer xmlns:e="urn:other"><e:Url>u</e:Url><Url>v</Url></VimServer>)"},
      {"element name", "Vm", R"(<v:Vm xmlns:v="urn:v" xmlns="urn:d"><VAppParent name="p"/></v:Vm>)"},
      {"prolog and epilog", "Entity",
       "<?xml version=\"1.0\"?>\n<!-- before -->\n<?pi x?>\n<Entity name=\"e\"/>\n<!-- after --><?pi?>\n"},
      {"single quotes and spaces", "Entity", "<Entity   name = 'a\"b'  id=\"i'd\"  ></Entity  >"},
      {"repeated scalar and record", "Vm",
       "<Vm><Description>a</Description><Description>b</Description><BootOptions><BootDelay>1</BootDelay></BootOptions><BootOptions><EnterBIOSSetup>true</EnterBIOSSetup></BootOptions></Vm>"},
      {"unknown deep elements", "Vm", "<Vm><a><b><c x='1'>t</c></b></a><Description>d</Description></Vm>"},
  };
  for (const Case& c : cases) {
    const Outcome o = kKinds.at(c.kind)(c.doc);
    // Checked first, so a row the tree refuses is reported as that and not as a decline by the
    // stream.
    ASSERT_TRUE(o.tree) << c.name << ": " << o.tree_error;
    ASSERT_TRUE(o.stream) << c.name << " was declined";
    EXPECT_EQ(*o.stream, *o.tree) << c.name;
  }
}

// Documents outside the streaming decoder's reach: it declines them, and the
// public decoder gives the tree decoder's answer, errors included.
TEST(StreamDecode, DeclinesTheRestAndTheTreeAnswers) {
  // There is no kind here: each document is read as a Session.
  struct Case {
    std::string name;
    std::string doc;
  };
  // The tree accepts some of these and refuses others, so rows cover both kinds of answer. The NUL
  // row gives its length, 12, because a plain literal would end at the NUL: ten bytes of
  // <Session/>, the NUL and the x.
  const std::vector<Case> cases = {
      {"unknown entity", R"(<Session><Link href="a"/><Link href="b"/><Link href="&unknown;"/></Session>)"},
      {"document type", "<!DOCTYPE Session><Session/>"},
      {"text before the root", "x<Session/>"},
      {"second root", "<Session/><Session/>"},
      {"non-ASCII name", "<Session><Lïnk/></Session>"},
      {"NUL after the root", std::string("<Session/>\0x", 12)},
      {"instruction inside", "<Session><?pi?></Session>"},
      {"character reference to NUL", R"(<Session org="a&#0;b"/>)"},
      {"mismatched end", "<Session></Sessio>"},
      {"attribute without value", "<Session org/>"},
      {"unbound list limit", [] {
         // Built in code because of its size: the loop runs from 0 through 100'000 and so writes
         // 100001 links.
         std::string doc = "<Session>";
         for (std::size_t i = 0; i <= 100'000; ++i) doc += "<Link/>";
         return doc + "</Session>";
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeXmlStream<vcd::Session>(c.doc)) << c.name;
    auto tree = DecodeXmlTree<vcd::Session>(c.doc);
    auto got = DecodeXml<vcd::Session>(c.doc);
    // Success or failure must match before either side is read: the branch below follows the
    // tree's outcome and dereferences both results.
    ASSERT_EQ(got.has_value(), tree.has_value()) << c.name;
    if (tree) {
      EXPECT_EQ(EncodeStored(*got), EncodeStored(*tree)) << c.name;
    } else {
      // Callers see the tree's error text, with no sign that the stream was tried first.
      EXPECT_EQ(got.error().Text(), tree.error().Text()) << c.name;
    }
  }
  // A list read in part before declining is not read twice.
  auto links = DecodeXml<vcd::Session>(cases[0].doc);
  ASSERT_TRUE(links) << links.error().Text();
  // The first two links come before the reference that makes the stream decline. Had they stayed
  // in the record, the tree's three would have made five.
  ASSERT_EQ(links->Link.size(), 3u);
  // The tree keeps an unknown reference as written instead of refusing the document.
  EXPECT_EQ(links->Link[2].Href, "&unknown;");
}

// DecodeXmlInto fills a record the caller already holds. A field the document does not mention
// keeps its value, here User, while org is taken from the document.
TEST(StreamDecode, RecordWithValuesKeepsThoseTheDocumentLacks) {
  vcd::Session s;
  s.User = "kept";
  ASSERT_TRUE(DecodeXmlInto(R"(<Session org="o"><Link href="h"/></Session>)", s));
  EXPECT_EQ(s.User, "kept");
  EXPECT_EQ(s.Org, "o");
  ASSERT_EQ(s.Link.size(), 1u);
}

}  // namespace
}  // namespace quillmark::vcd_records
