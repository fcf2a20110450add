// A Cloud Director XML reply decoded into the record kind the first byte picks,
// then written in the stored form, as the walk does with every entity.
#include <array>
#include <cstdlib>

#include "harness.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/decoders.h"
#include "vcd_client/records/vcd_records.h"

namespace quillmark::fuzz {
namespace {

template <class T>
void DecodeAndStore(std::string_view document) {
  auto record = vcd_records::DecodeXml<T>(document);
  if (record) (void)vcd_records::EncodeStored(*record);
  // The streaming decoder may decline a document, never read it otherwise
  // than the tree decoder.
  if (auto streamed = vcd_records::DecodeXmlStream<T>(document)) {
    auto tree = vcd_records::DecodeXmlTree<T>(document);
    if (!tree || vcd_records::EncodeStored(*tree) != vcd_records::EncodeStored(*streamed)) std::abort();
  }
}

using Kind = void (*)(std::string_view);
constexpr std::array<Kind, 16> kKinds = {
    DecodeAndStore<vcd::SupportedVersions>, DecodeAndStore<vcd::Session>,      DecodeAndStore<vcd::VCloud>,
    DecodeAndStore<vcd::AdminOrg>,          DecodeAndStore<vcd::AdminVdc>,     DecodeAndStore<vcd::VApp>,
    DecodeAndStore<vcd::Vm>,                DecodeAndStore<vcd::User>,         DecodeAndStore<vcd::Role>,
    DecodeAndStore<vcd::VimServerReferences>, DecodeAndStore<vcd::VimServer>,  DecodeAndStore<vcd::Entity>,
    DecodeAndStore<vcd::Task>,              DecodeAndStore<vcd::SystemSettings>, DecodeAndStore<vcd::ExtensionServices>,
    DecodeAndStore<vcd::ExtensionQueryResultRecords>,
};

}  // namespace

void FuzzOne(std::string_view data) {
  const auto [kind, document] = Select(data, kKinds.size());
  kKinds[kind](document);
}

}  // namespace quillmark::fuzz
