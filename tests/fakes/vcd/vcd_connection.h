#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "fakes/vcd/fake_vcd.h"
#include "http/client.h"
#include "vcd_client/connect.h"
#include "vcd_client/vcd_auth.h"

namespace quillmark::fakes {

// Settings of a plain HTTP client that trusts the fake's authority alone; the rest
// as in `config`.
http::Config TrustingVcd(const FakeVcd& vcd, http::Config config = {});

// The client's connection to `vcd` as its administrator, in the `api_type` variant
// ("xml" or "json"), over a plain client on `clock` that trusts the fake's authority.
core::Result<vcd_client::Connection> ConnectTo(
    const FakeVcd& vcd, const std::string& api_type, core::Clock& clock, http::Config config = {},
    std::shared_ptr<const vcd_client::ExtensionApiFactory> extensions = nullptr);

// The administrator's session tokens from `vcd`'s cloud API login (version 39.0),
// issued and renewed over a plain client on `clock` that trusts the fake's authority.
core::Result<std::shared_ptr<vcd_client::TokenProvider>> ProviderTokens(const FakeVcd& vcd, core::Clock& clock);

}  // namespace quillmark::fakes
