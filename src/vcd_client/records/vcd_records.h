#pragma once

// Records of Cloud Director's XML documents. Each list gives the fields in
// stored order: C++ type, field name (also the stored JSON key), XML place.
// Elements match by local name unless a namespace is given; records are
// declared after the records they hold.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcd_client/records/record_types.h"

namespace quillmark::vcd {

using vcd_records::kCoreNs;
using vcd_records::kExtNs;
using vcd_records::kOvfNs;
using vcd_records::kRasdNs;
using vcd_records::kVssdNs;

// ---- transport, versions and entity lookup ----

#define QM_VCD_Link(F)               \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id"))     \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Rel, Attr("rel"))
QM_RECORD(QM_VCD_, Link)

// Cloud Director's error body.
#define QM_VCD_TaskErr(F)                 \
  F(vcd::XMLName, XMLName, XmlName("Error"))   \
  F(std::string, Message, Attr("message"))
QM_RECORD(QM_VCD_, TaskErr)

#define QM_VCD_Entity(F)                \
  F(std::string, Type, Attr("type"))    \
  F(std::string, Name, Attr("name"))    \
  F(std::string, Id, Attr("id"))        \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::string, Description, Elem("Description"))
QM_RECORD(QM_VCD_, Entity)

#define QM_VCD_VersionInfo(F)                    \
  F(bool, Deprecated, Attr("deprecated"))        \
  F(std::string, Version, Elem("Version"))       \
  F(std::string, LoginUrl, Elem("LoginUrl"))     \
  F(std::string, ProviderLoginUrl, Elem("ProviderLoginUrl"))
QM_RECORD(QM_VCD_, VersionInfo)

#define QM_VCD_SupportedVersions(F) F(std::vector<vcd::VersionInfo>, VersionInfo, Elem("VersionInfo"))
QM_RECORD(QM_VCD_, SupportedVersions)

// ---- session ----

#define QM_VCD_Location(F)                             \
  F(std::string, LocationId, Elem("LocationId"))       \
  F(std::string, SiteName, Elem("SiteName"))           \
  F(std::string, OrgName, Elem("OrgName"))             \
  F(std::string, RestApiEndpoint, Elem("RestApiEndpoint")) \
  F(std::string, UIEndpoint, Elem("UIEndpoint"))       \
  F(std::string, AuthContext, Elem("AuthContext"))
QM_RECORD(QM_VCD_, Location)

#define QM_VCD_AuthorizedLocations(F) F(vcd::Location, Location, Elem("Location"))
QM_RECORD(QM_VCD_, AuthorizedLocations)

#define QM_VCD_Session(F)                                    \
  F(std::string, Org, Attr("org"))                           \
  F(std::vector<vcd::Link>, Link, Elem("Link"))                   \
  F(std::string, Type, Attr("type"))                         \
  F(std::string, User, Attr("user"))                         \
  F(std::string, Roles, Attr("roles"))                       \
  F(std::string, LocationId, Attr("locationId"))             \
  F(std::string, UserId, Attr("userId"))                     \
  F(vcd::AuthorizedLocations, AuthorizedLocations, Elem("AuthorizedLocations"))
QM_RECORD(QM_VCD_, Session)

}  // namespace quillmark::vcd
