#include "management/wire_format.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"

namespace quillmark::management {
namespace {

using http::Json;
using http::PeerJson;

// from_json reports through exceptions; Unmarshal, the edge of this codec, turns them back into errors.
template <class T>
void Read(const PeerJson& j, std::string_view key, T& out) {
  if (auto st = http::ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

core::Uuid ReadUuid(const PeerJson& j, std::string_view key, const core::Uuid& current) {
  std::optional<std::string> text;
  Read(j, key, text);
  if (!text) return current;
  auto uuid = core::Uuid::Parse(*text);
  if (!uuid) throw std::invalid_argument(uuid.error().Text());
  return *uuid;
}

std::int64_t Nanos(core::Duration d) { return d.count(); }

// Writes members and elements one line each, indented with tabs.
class IndentWriter {
 public:
  std::string& out() { return out_; }
  int depth() const { return static_cast<int>(first_.size()); }

  void Open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) Newline();
    out_ += c;
  }
  void Member(std::string_view key) {
    Next();
    core::AppendJsonString(out_, key, /*escape_html=*/false);
    out_ += ": ";
  }
  void Next() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    Newline();
  }
  void Text(std::string_view text) { core::AppendJsonString(out_, text, /*escape_html=*/false); }
  void Int(std::int64_t n) { out_ += std::to_string(n); }
  void Null() { out_ += "null"; }

 private:
  void Newline() {
    out_ += '\n';
    out_.append(first_.size(), '\t');
  }

  std::string out_;
  std::vector<bool> first_;
};

}  // namespace

using object::Object;
using object::ObjectType;

core::Result<std::string> EncodeSyncObjectsRequest(const SyncObjectsRequest& request) {
  IndentWriter w;
  std::size_t size = 512;
  for (const auto& o : request.items) size += o.RawData.value_or(std::string()).size() * 5 / 4 + o.Data.size() + 256;
  w.out().reserve(size);
  w.Open('{');
  w.Member("items");
  w.Open('[');
  for (const auto& o : request.items) {
    w.Next();
    w.Open('{');
    w.Member("id");
    w.Text(o.Id);
    w.Member("version");
    w.Int(o.Version);
    w.Member("type");
    w.Int(static_cast<std::int64_t>(o.Type));
    w.Member("OrgId");
    o.OrgId ? w.Text(*o.OrgId) : w.Null();
    w.Member("created_at");
    w.Int(o.CreatedAt);
    w.Member("updated_at");
    w.Int(o.UpdatedAt);
    w.Member("deleted_at");
    o.DeletedAt ? w.Int(*o.DeletedAt) : w.Null();
    w.Member("data");
    w.Text(o.Data);
    w.Member("raw_data");
    if (!o.RawData) {
      w.Null();
    } else if (!http::AppendIndented(w.out(), *o.RawData, w.depth())) {
      return core::Fail(fmt::format("raw data of object {} is not valid JSON", core::Quote(o.Id)));
    }
    w.Close('}');
  }
  w.Close(']');
  w.Member("bas_partner_tenant_id");
  w.Text(request.partner_tenant_id);
  w.Member("vcd_id");
  w.Text(request.vcd_id.String());
  w.Member("sync_parameters");
  w.Open('{');
  w.Member("storage_id");
  w.Text(request.sync_parameters.storage_id.String());
  w.Member("billing_mode");
  w.Text(request.sync_parameters.billing_mode);
  w.Close('}');
  w.Member("org_backup_operator_right_id");
  w.Text(request.org_backup_operator_right_id);
  w.Close('}');
  return std::move(w.out());
}

void to_json(Json& j, const Object& o) {
  j = Json::object();
  j["id"] = o.Id;
  j["version"] = o.Version;
  j["type"] = static_cast<std::int64_t>(o.Type);
  j["OrgId"] = o.OrgId ? Json(*o.OrgId) : Json(nullptr);
  j["created_at"] = o.CreatedAt;
  j["updated_at"] = o.UpdatedAt;
  j["deleted_at"] = o.DeletedAt ? Json(*o.DeletedAt) : Json(nullptr);
  j["data"] = o.Data;
  j["raw_data"] = o.RawData ? Json::parse(*o.RawData) : Json(nullptr);
}

void from_json(const PeerJson& j, Object& o) {
  Read(j, "id", o.Id);
  Read(j, "version", o.Version);
  auto type = static_cast<std::int64_t>(o.Type);
  Read(j, "type", type);
  o.Type = static_cast<ObjectType>(type);
  Read(j, "OrgId", o.OrgId);
  Read(j, "created_at", o.CreatedAt);
  Read(j, "updated_at", o.UpdatedAt);
  Read(j, "deleted_at", o.DeletedAt);
  Read(j, "data", o.Data);
  const PeerJson* raw = http::FindMember(j, "raw_data");
  o.RawData.reset();
  if (raw != nullptr && !raw->is_null()) o.RawData = raw->dump();
}

void to_json(Json& j, const SyncConfigResponse& r) {
  j = Json::object();
  j["syncDelayNsec"] = Nanos(r.sync_delay);
  j["batchSizeByte"] = r.batch_size_byte;
  j["renewConfigDelayNsec"] = Nanos(r.renew_config_delay);
}

void from_json(const PeerJson& j, SyncConfigResponse& r) {
  std::int64_t delay = r.sync_delay.count();
  std::int64_t renew = r.renew_config_delay.count();
  Read(j, "syncDelayNsec", delay);
  Read(j, "batchSizeByte", r.batch_size_byte);
  Read(j, "renewConfigDelayNsec", renew);
  r.sync_delay = core::Duration(delay);
  r.renew_config_delay = core::Duration(renew);
}

void to_json(Json& j, const SyncParameters& p) {
  j = Json::object();
  j["storage_id"] = p.storage_id.String();
  j["billing_mode"] = p.billing_mode;
}

void from_json(const PeerJson& j, SyncParameters& p) {
  p.storage_id = ReadUuid(j, "storage_id", p.storage_id);
  Read(j, "billing_mode", p.billing_mode);
}

void to_json(Json& j, const SyncObjectsRequest& r) {
  j = Json::object();
  Json items = Json::array();
  for (const auto& o : r.items) items.push_back(o);
  j["items"] = std::move(items);
  j["bas_partner_tenant_id"] = r.partner_tenant_id;
  j["vcd_id"] = r.vcd_id.String();
  j["sync_parameters"] = r.sync_parameters;
  j["org_backup_operator_right_id"] = r.org_backup_operator_right_id;
}

void from_json(const PeerJson& j, SyncObjectsRequest& r) {
  Read(j, "items", r.items);
  Read(j, "bas_partner_tenant_id", r.partner_tenant_id);
  r.vcd_id = ReadUuid(j, "vcd_id", r.vcd_id);
  Read(j, "sync_parameters", r.sync_parameters);
  Read(j, "org_backup_operator_right_id", r.org_backup_operator_right_id);
}

void to_json(Json& j, const SyncObjectsResponse& r) {
  j = Json::object();
  j["notSynced"] = r.not_synced_ids;
  j["resync"] = r.resync ? Json(*r.resync) : Json(nullptr);
  j["needToRenewConfig"] = r.need_to_renew_config;
  j["resync_org_id"] = r.org_id ? Json(*r.org_id) : Json(nullptr);
}

void from_json(const PeerJson& j, SyncObjectsResponse& r) {
  Read(j, "notSynced", r.not_synced_ids);
  Read(j, "resync", r.resync);
  Read(j, "needToRenewConfig", r.need_to_renew_config);
  Read(j, "resync_org_id", r.org_id);
}

void to_json(Json& j, const SyncedOrg& o) {
  j = Json::object();
  j["id"] = o.id;
  j["name"] = o.name;
}

void from_json(const PeerJson& j, SyncedOrg& o) {
  Read(j, "id", o.id);
  Read(j, "name", o.name);
}

void to_json(Json& j, const SyncedOrgs& o) {
  j = Json::object();
  j["synced_orgs"] = o.synced_orgs;
}

void from_json(const PeerJson& j, SyncedOrgs& o) { Read(j, "synced_orgs", o.synced_orgs); }

void to_json(Json& j, const OrgStatusUpdate& u) {
  j = Json::object();
  j["action"] = u.action;
}

void from_json(const PeerJson& j, OrgStatusUpdate& u) { Read(j, "action", u.action); }

void to_json(Json& j, const SSOLinkRequest& r) {
  j = Json::object();
  j["user_vcd_id"] = r.user_vcd_id;
  j["lang"] = r.lang ? Json(*r.lang) : Json(nullptr);
  j["embedded"] = r.embedded ? Json(*r.embedded) : Json(nullptr);
}

void from_json(const PeerJson& j, SSOLinkRequest& r) {
  Read(j, "user_vcd_id", r.user_vcd_id);
  Read(j, "lang", r.lang);
  Read(j, "embedded", r.embedded);
}

void to_json(Json& j, const SSOLinkResponse& r) {
  j = Json::object();
  j["link"] = r.link;
}

void from_json(const PeerJson& j, SSOLinkResponse& r) { Read(j, "link", r.link); }

}  // namespace quillmark::management
