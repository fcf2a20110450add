#include "vcd_extensions/sso_json_extension.h"

#include <optional>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/strings.h"

namespace quillmark::vcd_extensions {

namespace {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The first value of `key`; absent or empty counts as not given.
std::optional<std::string> FirstValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

class SSOJsonExtension final : public JsonExtension {
 public:
  SSOJsonExtension(std::shared_ptr<management::ManagementService> management, core::Clock& clock,
                   core::Duration deadline, std::stop_token stop)
      : management_(std::move(management)), clock_(clock), deadline_(deadline), stop_(std::move(stop)) {}

  core::Result<JsonResponse> Handle(const vcd_client::Request& request) override {
    auto query = core::ParseQuery(request.Payload.QueryString);
    if (!query) return core::Wrapf("failed to parse query string", query.error());

    core::Context ctx;
    ctx.stop = stop_;
    ctx.deadline = clock_.Now() + deadline_;
    auto link = management_->IssueSSOLinkForUser(ctx, request.UserInfo.User, FirstValue(*query, "lang"),
                                                 FirstValue(*query, "embedded"));
    if (link) return JsonResponse{200, http::Json{{"sso_link", *link}}};

    const auto* refusal = link.error().Find<management::SSOError>();
    if (refusal == nullptr) return core::Fail(link.error());
    const std::string code = refusal->Code() == management::kSSOErrorNotOrgAdmin ? "notOrgAdminError" : "internalError";
    return JsonResponse{500, ToJson(Error{"SSOLinkProvider", code, core::Excerpt(refusal->Message())})};
  }

 private:
  std::shared_ptr<management::ManagementService> management_;
  core::Clock& clock_;
  const core::Duration deadline_;
  const std::stop_token stop_;
};

}  // namespace

std::shared_ptr<JsonExtension> NewSSOJsonExtension(std::shared_ptr<management::ManagementService> management,
                                                   core::Clock& clock, core::Duration deadline,
                                                   std::stop_token stop) {
  return std::make_shared<SSOJsonExtension>(std::move(management), clock, deadline, std::move(stop));
}

}  // namespace quillmark::vcd_extensions
