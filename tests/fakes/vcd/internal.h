#pragma once

// Shared pieces of the fake Cloud Director's server and its two APIs.

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/vcd/doc_writer.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/inventory.h"

namespace quillmark::fakes::vcd {

inline constexpr std::string_view kLegacyVersion = "37.1";
inline constexpr std::string_view kExtensionVersion = "39.0";

// State shared by the request handlers; `mutex` guards inventory and plugin.
struct Shared {
  FakeVcd::Options options;
  std::string base;  // https://127.0.0.1:<port>
  mutable std::shared_mutex mutex;
  Inventory inventory;
  VcdPluginSettings plugin;

  explicit Shared(FakeVcd::Options opts)
      : options(std::move(opts)), inventory(options.inventory), plugin(options.plugin) {}
};

// One authorised request with what its Accept header asked for.
struct Call {
  const VcdRequest& request;
  Format format = Format::kXml;
  std::string version;
  std::vector<std::string> segments;  // path split at '/', without empty pieces
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string route;  // for the counters: "GET /api/vApp/{id}"
};

// Legacy API under /api (except versions and login).
Reply HandleLegacy(Shared& shared, const Call& call);
// Cloud API under /cloudapi (except the provider login).
Reply HandleCloudApi(Shared& shared, const Call& call);

// Cloud Director's error document in the call's format.
Reply LegacyError(const Call& call, int status, std::string_view minor_code, std::string_view message);
std::string ErrorXml(int status, std::string_view minor_code, std::string_view message);
Reply CloudError(int status, std::string_view minor_code, std::string_view message);

// Splits a filter such as "name==a;namespace==b" into its conditions; with
// `encoded` every value is percent-decoded once more.
core::Result<std::vector<std::pair<std::string, std::string>>> ParseFilter(std::string_view filter, bool encoded);

// Identifier of a cloud API extension: "urn:vcloud:extension-api:<uuid>".
std::string CloudExtensionId(const Service& service);

// The media type of the base name in the call's format, with the version: "application/vnd...+xml;version=37.1".
std::string ContentType(const Call& call, std::string_view media);
// Media type without parameters, lower-cased.
std::string BareMediaType(std::string_view value);

}  // namespace quillmark::fakes::vcd
