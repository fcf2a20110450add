#include "management/wire_format.h"

#include <stdexcept>

namespace quillmark::management {
namespace {

using http::Json;
using http::ReadMember;

core::Uuid ReadUuid(const Json& j, std::string_view key, const core::Uuid& current) {
  std::optional<std::string> text;
  ReadMember(j, key, text);
  if (!text) return current;
  auto uuid = core::Uuid::Parse(*text);
  if (!uuid) throw std::invalid_argument(uuid.error().Text());
  return *uuid;
}

std::int64_t Nanos(core::Duration d) { return d.count(); }

}  // namespace

void to_json(Json& j, const Object& o) {
  j = Json::object();
  j["id"] = o.id;
  j["version"] = static_cast<int>(o.version);
  j["type"] = o.type;
  j["OrgId"] = o.org_id ? Json(*o.org_id) : Json(nullptr);
  j["created_at"] = static_cast<std::int64_t>(o.created_at);
  j["updated_at"] = static_cast<std::int64_t>(o.updated_at);
  j["deleted_at"] = o.deleted_at ? Json(static_cast<std::int64_t>(*o.deleted_at)) : Json(nullptr);
  j["data"] = o.data;
  j["raw_data"] = o.raw_data.empty() ? Json(nullptr) : Json::parse(o.raw_data);
}

void from_json(const Json& j, Object& o) {
  ReadMember(j, "id", o.id);
  int version = static_cast<int>(o.version);
  ReadMember(j, "version", version);
  o.version = static_cast<Version>(version);
  ReadMember(j, "type", o.type);
  ReadMember(j, "OrgId", o.org_id);
  std::int64_t created = o.created_at;
  std::int64_t updated = o.updated_at;
  ReadMember(j, "created_at", created);
  ReadMember(j, "updated_at", updated);
  o.created_at = Timestamp(created);
  o.updated_at = Timestamp(updated);
  std::optional<std::int64_t> deleted;
  ReadMember(j, "deleted_at", deleted);
  o.deleted_at.reset();
  if (deleted) o.deleted_at = Timestamp(*deleted);
  ReadMember(j, "data", o.data);
  const Json* raw = http::FindMember(j, "raw_data");
  o.raw_data = raw == nullptr || raw->is_null() ? std::string() : raw->dump();
}

void to_json(Json& j, const SyncConfigResponse& r) {
  j = Json::object();
  j["syncDelayNsec"] = Nanos(r.sync_delay);
  j["batchSizeByte"] = r.batch_size_byte;
  j["renewConfigDelayNsec"] = Nanos(r.renew_config_delay);
}

void from_json(const Json& j, SyncConfigResponse& r) {
  std::int64_t delay = r.sync_delay.count();
  std::int64_t renew = r.renew_config_delay.count();
  ReadMember(j, "syncDelayNsec", delay);
  ReadMember(j, "batchSizeByte", r.batch_size_byte);
  ReadMember(j, "renewConfigDelayNsec", renew);
  r.sync_delay = core::Duration(delay);
  r.renew_config_delay = core::Duration(renew);
}

void to_json(Json& j, const SyncParameters& p) {
  j = Json::object();
  j["storage_id"] = p.storage_id.String();
  j["billing_mode"] = p.billing_mode;
}

void from_json(const Json& j, SyncParameters& p) {
  p.storage_id = ReadUuid(j, "storage_id", p.storage_id);
  ReadMember(j, "billing_mode", p.billing_mode);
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

void from_json(const Json& j, SyncObjectsRequest& r) {
  ReadMember(j, "items", r.items);
  ReadMember(j, "bas_partner_tenant_id", r.partner_tenant_id);
  r.vcd_id = ReadUuid(j, "vcd_id", r.vcd_id);
  ReadMember(j, "sync_parameters", r.sync_parameters);
  ReadMember(j, "org_backup_operator_right_id", r.org_backup_operator_right_id);
}

void to_json(Json& j, const SyncObjectsResponse& r) {
  j = Json::object();
  j["notSynced"] = r.not_synced_ids;
  j["resync"] = r.resync ? Json(*r.resync) : Json(nullptr);
  j["needToRenewConfig"] = r.need_to_renew_config;
  j["resync_org_id"] = r.org_id ? Json(*r.org_id) : Json(nullptr);
}

void from_json(const Json& j, SyncObjectsResponse& r) {
  ReadMember(j, "notSynced", r.not_synced_ids);
  ReadMember(j, "resync", r.resync);
  ReadMember(j, "needToRenewConfig", r.need_to_renew_config);
  ReadMember(j, "resync_org_id", r.org_id);
}

void to_json(Json& j, const SyncedOrg& o) {
  j = Json::object();
  j["id"] = o.id;
  j["name"] = o.name;
}

void from_json(const Json& j, SyncedOrg& o) {
  ReadMember(j, "id", o.id);
  ReadMember(j, "name", o.name);
}

void to_json(Json& j, const SyncedOrgs& o) {
  j = Json::object();
  j["synced_orgs"] = o.synced_orgs;
}

void from_json(const Json& j, SyncedOrgs& o) { ReadMember(j, "synced_orgs", o.synced_orgs); }

void to_json(Json& j, const OrgStatusUpdate& u) {
  j = Json::object();
  j["action"] = u.action;
}

void from_json(const Json& j, OrgStatusUpdate& u) { ReadMember(j, "action", u.action); }

void to_json(Json& j, const SSOLinkRequest& r) {
  j = Json::object();
  j["user_vcd_id"] = r.user_vcd_id;
  j["lang"] = r.lang ? Json(*r.lang) : Json(nullptr);
  j["embedded"] = r.embedded ? Json(*r.embedded) : Json(nullptr);
}

void from_json(const Json& j, SSOLinkRequest& r) {
  ReadMember(j, "user_vcd_id", r.user_vcd_id);
  ReadMember(j, "lang", r.lang);
  ReadMember(j, "embedded", r.embedded);
}

void to_json(Json& j, const SSOLinkResponse& r) {
  j = Json::object();
  j["link"] = r.link;
}

void from_json(const Json& j, SSOLinkResponse& r) { ReadMember(j, "link", r.link); }

}  // namespace quillmark::management
