/*
 * Ties the shared model objects to the JSON records. JsonFormat supplies the record types, the
 * accessors for places where the formats differ, and the failure texts. NewJSONAPIClient builds a
 * ClientObject over it, and the session and everything reached from it use the same format.
 */
#include <utility>

#include "vcd_client/entity_model.h"
#include "vcd_client/model_objects.h"

namespace quillmark::vcd_client {
namespace {

// How the JSON variant reads: its records and where their parts are.
struct JsonFormat {
  using Api = model::JsonApi;
  using Vm = vcd_json::VM;
  using VApp = vcd_json::VApp;
  using AdminVdc = vcd_json::AdminVdc;
  using User = vcd_json::User;
  using Role = vcd_json::Role;
  using VimServer = vcd_json::VimServer;
  using AdminOrg = vcd_json::AdminOrg;
  using OrgRef = vcd_json::OrganizationReference;
  using VCloud = vcd_json::VCloud;
  using VimServerReferences = vcd_json::VimServerReferences;
  using SystemSettings = vcd_json::SystemSettings;
  using VMWExtension = vcd_json::VMWExtension;
  using ExtensionServices = vcd_json::ExtensionServices;
  using Session = vcd_json::Session;

  static std::string_view Media(const media::Pair& pair) { return pair.json; }
  static const std::string& Id(const auto& record) { return record.ID; }
  // The result is const or mutable as the vApp passed in is: VAppObject clears the VMs' links
  // through it and later reads them through it.
  static auto& Vms(auto& vapp) { return vapp.Children.VM; }
  static const auto& Vdcs(const AdminOrg& org) { return org.Vdcs.VdcRefs; }
  static const std::string& LocationId(const Session& session) { return session.LocationID; }
  // The JSON VM document carries no extension section.
  static bool HasExtensionData(const Vm&) { return false; }
  // Empty because the JSON vApp has nothing but links to clear; the shared template still calls
  // it.
  static void StripVApp(VApp&) {}

  // The views point at string literals, so they stay valid however long an object keeps them.
  static constexpr model::Words kWords{
      .vapp = "failed to fetch json vapp",
      .vdc = "failed to fetch json vdc",
      .role = "failed to fetch json role",
      .user = "failed to fetch json user",
      .org = "failed to fetch json org",
      .vim_server = "failed to fetch json vim server reference",
      .vim_server_references = "failed to fetch json vim server reference",
      .extension_services = "failed to fetch json extension services",
      .system_settings = "failed to fetch json system settings",
      .vcloud = "failed to fetch json vcloud",
      .vmw_extension = "failed to fetch json vmw extension",
      .session = "failed to fetch json session",
  };
};

}  // namespace

// Sends no request; the first one goes out on GetSession. With null `extensions` the client is
// still made, but GetRightReferences and GetExtensionServices then give an error.
std::shared_ptr<const Client> NewJSONAPIClient(std::string address, std::shared_ptr<const http::RestClient> rest,
                                               std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<const model::ClientObject<JsonFormat>>(
      std::move(address), model::JsonApi{std::move(rest), std::move(extensions)});
}

}  // namespace quillmark::vcd_client
