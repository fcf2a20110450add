// A Cloud Director JSON reply decoded into the record kind the first byte picks,
// then written in the stored form, as the walk does with every entity.
#include <array>

#include "harness.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/vcd_json_records.h"

namespace quillmark::fuzz {
namespace {

template <class T>
void DecodeAndStore(std::string_view document) {
  auto record = vcd_records::DecodeJson<T>(document);
  if (record) (void)vcd_records::EncodeStored(*record);
}

using Kind = void (*)(std::string_view);
constexpr std::array<Kind, 16> kKinds = {
    DecodeAndStore<vcd_json::Session>,     DecodeAndStore<vcd_json::VCloud>,
    DecodeAndStore<vcd_json::AdminOrg>,    DecodeAndStore<vcd_json::AdminVdc>,
    DecodeAndStore<vcd_json::VApp>,        DecodeAndStore<vcd_json::VM>,
    DecodeAndStore<vcd_json::User>,        DecodeAndStore<vcd_json::Role>,
    DecodeAndStore<vcd_json::VimServerReferences>, DecodeAndStore<vcd_json::VimServer>,
    DecodeAndStore<vcd_json::Entity>,      DecodeAndStore<vcd_json::SystemSettings>,
    DecodeAndStore<vcd_json::ExtensionServices>, DecodeAndStore<vcd_json::ExtensionQueryResultRecords>,
    DecodeAndStore<vcd_json::RightRefs>,   DecodeAndStore<vcd_json::ApiFilters>,
};

}  // namespace

void FuzzOne(std::string_view data) {
  const auto [kind, document] = Select(data, kKinds.size());
  kKinds[kind](document);
}

}  // namespace quillmark::fuzz
