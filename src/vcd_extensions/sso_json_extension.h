#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/clock.h"
#include "core/duration.h"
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
// Each request's management call, with its retries and the waits a Retry-After
// asks for, ends by `deadline` after the request arrived (on `clock`); a request
// past it is answered with the call's error. Cloud Director gives up on an
// extension's answer after a while, and a transport's worker must not be held longer.
// Thread-safe when `management` is. `clock` must outlive the extension.
inline constexpr core::Duration kDefaultSSODeadline = std::chrono::seconds(30);
// A stop of `stop` ends every request's call at once (the service stopping).
std::shared_ptr<JsonExtension> NewSSOJsonExtension(std::shared_ptr<management::ManagementService> management,
                                                   core::Clock& clock, core::Duration deadline = kDefaultSSODeadline,
                                                   std::stop_token stop = {});

}  // namespace quillmark::vcd_extensions
