#pragma once

#include <memory>

#include "management/management_service.h"
#include "vcd_extensions/json_extension.h"

namespace quillmark::vcd_extensions {

// The single sign-on request: asks the management service for a console link for
// the calling Cloud Director user and answers {"sso_link": "<link>"} with 200.
// The query's first non-empty "lang" and "embedded" values go with the request;
// the caller's organisation is not used. A refusal of the service (SSOError)
// is answered with 500 and an "SSOLinkProvider" error body; a malformed query
// ("failed to parse query string: ...") and other failures of the service are
// failures, which the JSON layer answers.
// Thread-safe when `management` is.
std::shared_ptr<JsonExtension> NewSSOJsonExtension(std::shared_ptr<management::ManagementService> management);

}  // namespace quillmark::vcd_extensions
