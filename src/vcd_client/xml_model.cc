/*
 * Plugs the XML record types into the generic client model. XmlFormat is a stateless set of type
 * aliases, accessors and error words, and model::ClientObject is instantiated with it, so a change
 * of record layout is absorbed in the accessors here. The factory joins that format with a
 * transport facade and an extension factory.
 */
#include <utility>

#include "vcd_client/entity_model.h"
#include "vcd_client/model_objects.h"

namespace quillmark::vcd_client {
namespace {

// How the XML variant reads: its records and where their parts are.
struct XmlFormat {
  using Api = model::XmlApi;
  using Vm = vcd::Vm;
  using VApp = vcd::VApp;
  using AdminVdc = vcd::AdminVdc;
  using User = vcd::User;
  using Role = vcd::Role;
  using VimServer = vcd::VimServer;
  using AdminOrg = vcd::AdminOrg;
  using OrgRef = vcd::OrganizationReference;
  using VCloud = vcd::VCloud;
  using VimServerReferences = vcd::VimServerReferences;
  using SystemSettings = vcd::SystemSettings;
  using VMWExtension = vcd::VMWExtension;
  using ExtensionServices = vcd::ExtensionServices;
  using Session = vcd::Session;

  static std::string_view Media(const media::Pair& pair) { return pair.xml; }
  // Gives a reference into the record, which is valid no longer than the record itself.
  static const std::string& Id(const auto& record) { return record.Id; }
  // The deduced parameter carries constness through: a const VApp gives a const list, a mutable
  // one a list that can be edited in place.
  static auto& Vms(auto& vapp) { return vapp.Children.Vm; }
  static const auto& Vdcs(const AdminOrg& org) { return org.Vdcs.Vdc; }
  static const std::string& LocationId(const Session& session) { return session.LocationId; }
  static bool HasExtensionData(const Vm& vm) { return vm.VCloudExtension.has_value(); }
  // Edits the caller's record in place, so the tasks are gone from it afterwards.
  static void StripVApp(VApp& vapp) { vapp.Tasks.reset(); }

  // Designated initializers must follow the order in which model::Words declares its fields; a new
  // entry out of order does not compile.
  static constexpr model::Words kWords{
      .vapp = "failed get VApp",
      .vdc = "failed get vdc",
      .role = "failed get role",
      .user = "failed get user",
      .org = "failed get AdminOrg",
      .vim_server = "failed to get VimServer by reference",
      .vim_server_references = "failed to get VimServerReferences",
      .extension_services = "failed to get ExtensionServices",
      .system_settings = "failed to get SystemSettings",
      .vcloud = "failed get VCloud",
      .vmw_extension = "failed to get VCloud extension",
      .session = "",  // unwrapped
  };
};

}  // namespace

std::shared_ptr<const Client> NewXMLClient(std::string address, std::shared_ptr<const TransportFacade> transport,
                                           std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<const model::ClientObject<XmlFormat>>(
      std::move(address), model::XmlApi{std::move(transport), std::move(extensions)});
}

}  // namespace quillmark::vcd_client
