/*
 * Turns each management operation into one REST request and its answer into a plain record. The
 * POST operations get their request from Post, while GetSyncedOrgs fills in its own because it is
 * a GET with a query. The RestClient decodes the answer into a local record, and a failure comes
 * back wrapped in the operation's own text. Between calls the object keeps just the client and the
 * base path.
 */
#include "management/management_service.h"

#include <utility>

#include <fmt/format.h>

#include "http/rest_client.h"
#include "management/wire_format.h"

namespace quillmark::management {
namespace {

using http::Json;

class managementService final : public ManagementService {
 public:
  managementService(std::shared_ptr<http::Doer> doer, std::string base_path)
      : rest_(std::move(doer)), base_path_(std::move(base_path)) {}

  core::Result<SyncConfigResponse> SyncConfig(const core::Context& ctx) override {
    SyncConfigResponse out;
    if (auto r = rest_.Do(Post(ctx, "/sync/config", std::nullopt), out); !r) {
      return core::Wrapf("sync config failed", r.error());
    }
    return out;
  }

  core::Result<SyncObjectsResponse> SyncObjects(const core::Context& ctx,
                                                const SyncObjectsRequest& request) override {
    // Encoded here instead of passing Json to Post, so invalid raw data fails before a request is
    // sent.
    auto body = EncodeSyncObjectsRequest(request);
    if (!body) {
      return core::Wrapf("sync objects failed",
                         core::Error::Wrap("rest request failed",
                                           core::Error::Wrap("failed to marshal json request body", body.error())));
    }
    // The body stays unset because the finished text travels in encoded_body.
    http::RestRequest post = Post(ctx, "/sync/objects", std::nullopt);
    post.encoded_body = std::move(*body);
    SyncObjectsResponse out;
    if (auto r = rest_.Do(std::move(post), out); !r) {
      return core::Wrapf("sync objects failed", r.error());
    }
    return out;
  }

  core::Result<std::vector<SyncedOrg>> GetSyncedOrgs(const core::Context& ctx, const core::Uuid& vcd_id,
                                                     bool enabled) override {
    http::RestRequest request;
    request.context = ctx;
    request.method = "GET";
    request.url = base_path_ + fmt::format("/vcds/{}/synced_orgs", vcd_id.String());
    request.params["is_enabled"] = {enabled ? "true" : "false"};
    request.body = Json(vcd_id.String());
    SyncedOrgs out;
    if (auto r = rest_.Do(std::move(request), out); !r) return core::Wrapf("get synced orgs failed", r.error());
    // A member of a local is not moved implicitly; without std::move the whole list would be
    // copied.
    return std::move(out.synced_orgs);
  }

  core::Status DisableOrg(const core::Context& ctx, const core::Uuid& vcd_id, std::string_view org_id) override {
    // org_id is free text, so it is escaped as one path segment; the VCD id is a UUID and goes in
    // as printed.
    const std::string path =
        fmt::format("/vcds/{}/synced_orgs/{}", vcd_id.String(), http::EscapePathSegment(org_id));
    if (auto r = rest_.Do(Post(ctx, path, Json(OrgStatusUpdate{std::string(kActionDisable)}))); !r) {
      return core::Wrapf(fmt::format("disable organization with id {} failed", org_id), r.error());
    }
    return core::Ok();
  }

  core::Result<std::string> IssueSSOLinkForUser(const core::Context& ctx, std::string_view user_vcd_id,
                                                const std::optional<std::string>& lang,
                                                const std::optional<std::string>& embedded) override {
    const SSOLinkRequest body{std::string(user_vcd_id), lang, embedded};
    SSOLinkResponse out;
    http::RestRequest request = Post(ctx, "/sso_link", Json(body));
    request.secret_bodies = true;  // the link is a bearer credential
    if (auto r = rest_.Do(std::move(request), out); !r) {
      return core::Wrapf("failed to issue SSO link for user", r.error());
    }
    return std::move(out.link);
  }

 private:
  // `path` must begin with a slash, since it is appended with no separator: "/base" and
  // "/sso_link" give "/base/sso_link".
  http::RestRequest Post(const core::Context& ctx, std::string_view path, std::optional<Json> body) const {
    http::RestRequest request;
    request.context = ctx;
    request.method = "POST";
    request.url = base_path_ + std::string(path);
    request.body = std::move(body);
    return request;
  }

  http::RestClient rest_;
  std::string base_path_;
};

}  // namespace

core::Error MakeSSOError(SSOErrorCode code, std::string message) {
  // Copied first because message is moved into the SSOError below. Using message for both
  // arguments could read it after the move, as the order of argument evaluation is unspecified.
  std::string text = message;
  return core::Error::WithKind(std::move(text), std::make_shared<const SSOError>(code, std::move(message)));
}

std::shared_ptr<ManagementService> NewManagementService(std::shared_ptr<http::Doer> doer, std::string base_path) {
  return std::make_shared<managementService>(std::move(doer), std::move(base_path));
}

}  // namespace quillmark::management
