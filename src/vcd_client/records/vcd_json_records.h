/*
 * Declares plain structs for Cloud Director's JSON replies, together with a descriptor lookup for
 * each, all generated from field list macros. Every list is expanded straight away by QM_RECORD,
 * and the same list can later be turned into a descriptor table, so the struct and its wire
 * description cannot drift apart. Small reference records come first and are then held by value or
 * in a List by larger ones: VM goes into VAppChildren, which goes into VApp. A record held by
 * value must be a complete type, so moving a holder above what it holds breaks the build. Lists
 * use vcd_json::List, which keeps an empty array distinct from null.
 */
#pragma once

// Records of Cloud Director's JSON documents (the JSON variant of the legacy
// API). Each list gives the fields in stored order: C++ type, field name, JSON
// key. Keys match without regard to case when decoding.

#include <cstdint>
#include <string>

#include "vcd_client/records/record_types.h"

namespace quillmark::vcd_json {

// The order of the lines is the member order of the struct, so moving one also changes positional
// aggregate initialisation. Each line except the last must end in a backslash with nothing after
// it, and a // comment placed inside the list would swallow the remaining fields, because lines
// are joined before comments are removed. A type containing a bare comma, such as a two-argument
// template, would be split into extra macro arguments. The second argument is the C++ member and
// the third holds the JSON key, so ID here is paired with "id".
#define QM_VCDJ_Link(F) \
  F(std::string, Href, Json("href")) \
  F(std::string, ID, Json("id")) \
  F(std::string, Type, Json("type")) \
  F(std::string, Name, Json("name")) \
  F(std::string, Rel, Json("rel"))
// Expands to struct Link { std::string Href{}; std::string ID{}; ... }; followed by the
// declaration of DescribeRecord(const Link*). The {} on each member makes a fresh record start
// with empty strings, and in other records with zero numbers and false flags. The pointer
// parameter ties the lookup to this namespace, so vcd_json::Link and vcd::Link resolve to
// different overloads despite sharing a name. Later lists spell the type as vcd_json::Link because
// they also name a member Link; an unqualified type name would change its meaning inside such a
// struct.
QM_RECORD(QM_VCDJ_, Link)

#define QM_VCDJ_Session(F) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link")) \
  F(std::string, LocationID, Json("locationId"))
QM_RECORD(QM_VCDJ_, Session)

#define QM_VCDJ_OrganizationReference(F) \
  F(std::string, Name, Json("name")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, OrganizationReference)

#define QM_VCDJ_OrganizationReferences(F) \
  F(vcd_json::List<vcd_json::OrganizationReference>, OrganizationReference, Json("organizationReference"))
QM_RECORD(QM_VCDJ_, OrganizationReferences)

#define QM_VCDJ_VCloud(F) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link")) \
  F(vcd_json::OrganizationReferences, OrganizationReferences, Json("organizationReferences"))
QM_RECORD(QM_VCDJ_, VCloud)

#define QM_VCDJ_RightRef(F) \
  F(std::string, Name, Json("name"))
QM_RECORD(QM_VCDJ_, RightRef)

#define QM_VCDJ_RightRefs(F) \
  F(vcd_json::List<vcd_json::RightRef>, RightReference, Json("rightReference")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, RightRefs)

#define QM_VCDJ_RoleRef(F) \
  F(std::string, Name, Json("name")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, RoleRef)

#define QM_VCDJ_RoleRefs(F) \
  F(vcd_json::List<vcd_json::RoleRef>, RoleReference, Json("roleReference"))
QM_RECORD(QM_VCDJ_, RoleRefs)

#define QM_VCDJ_UserReference(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, UserReference)

#define QM_VCDJ_UserRefs(F) \
  F(vcd_json::List<vcd_json::UserReference>, UserReference, Json("userReference"))
QM_RECORD(QM_VCDJ_, UserRefs)

#define QM_VCDJ_AdminVdcRef(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, AdminVdcRef)

#define QM_VCDJ_VdcRefs(F) \
  F(vcd_json::List<vcd_json::AdminVdcRef>, VdcRefs, Json("vdc"))
QM_RECORD(QM_VCDJ_, VdcRefs)

#define QM_VCDJ_AdminOrg(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::UserRefs, Users, Json("users")) \
  F(vcd_json::RoleRefs, RoleReferences, Json("roleReferences")) \
  F(vcd_json::RightRefs, RightReferences, Json("rightReferences")) \
  F(vcd_json::VdcRefs, Vdcs, Json("vdcs"))
QM_RECORD(QM_VCDJ_, AdminOrg)

#define QM_VCDJ_ResourceEntity(F) \
  F(std::string, Type, Json("type")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, ResourceEntity)

#define QM_VCDJ_ResourceEntities(F) \
  F(vcd_json::List<vcd_json::ResourceEntity>, ResourceEntity, Json("resourceEntity"))
QM_RECORD(QM_VCDJ_, ResourceEntities)

#define QM_VCDJ_AdminVdc(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Href, Json("href")) \
  F(vcd_json::ResourceEntities, ResourceEntities, Json("resourceEntities")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, AdminVdc)

#define QM_VCDJ_VM(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, VM)

#define QM_VCDJ_VAppChildren(F) \
  F(vcd_json::List<vcd_json::VM>, VM, Json("vm"))
QM_RECORD(QM_VCDJ_, VAppChildren)

#define QM_VCDJ_VApp(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::VAppChildren, Children, Json("children")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, VApp)

#define QM_VCDJ_UserRoleRef(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, UserRoleRef)

#define QM_VCDJ_User(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::UserRoleRef, Role, Json("role"))
QM_RECORD(QM_VCDJ_, User)

#define QM_VCDJ_Role(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Name, Json("name"))
QM_RECORD(QM_VCDJ_, Role)

#define QM_VCDJ_VMWExtension(F) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, VMWExtension)

#define QM_VCDJ_VimServerRef(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, VimServerRef)

#define QM_VCDJ_VimServerReferences(F) \
  F(vcd_json::List<vcd_json::VimServerRef>, VimServerReference, Json("vimServerReference"))
QM_RECORD(QM_VCDJ_, VimServerReferences)

#define QM_VCDJ_VimServer(F) \
  F(std::string, ID, Json("id"))
QM_RECORD(QM_VCDJ_, VimServer)

#define QM_VCDJ_AmqpSettings(F) \
  F(std::string, Host, Json("amqpHost")) \
  F(std::int64_t, Port, Json("amqpPort")) \
  F(std::string, Username, Json("amqpUsername")) \
  F(std::string, Exchange, Json("amqpExchange")) \
  F(std::string, VHost, Json("amqpVHost")) \
  F(bool, UseSSL, Json("amqpUseSSL")) \
  F(std::string, Prefix, Json("amqpPrefix"))
QM_RECORD(QM_VCDJ_, AmqpSettings)

#define QM_VCDJ_SystemSettings(F) \
  F(vcd_json::AmqpSettings, AmqpSettings, Json("amqpSettings"))
QM_RECORD(QM_VCDJ_, SystemSettings)

#define QM_VCDJ_Entity(F) \
  F(std::string, ID, Json("id")) \
  F(std::string, Type, Json("type")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, Entity)


// ---- extension services and rights ----

#define QM_VCDJ_ExtensionServices(F) F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, ExtensionServices)

#define QM_VCDJ_AdminServiceRecord(F)          \
  F(std::string, Name, Json("name"))           \
  F(std::string, Namespace, Json("namespace")) \
  F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, AdminServiceRecord)

#define QM_VCDJ_ExtensionQueryResultRecords(F) \
  F(vcd_json::List<vcd_json::AdminServiceRecord>, Record, Json("record"))
QM_RECORD(QM_VCDJ_, ExtensionQueryResultRecords)

#define QM_VCDJ_ApiFilter(F) F(std::string, UrlPattern, Json("urlPattern"))
QM_RECORD(QM_VCDJ_, ApiFilter)

#define QM_VCDJ_ApiFilters(F) F(vcd_json::List<vcd_json::ApiFilter>, ApiFilter, Json("apiFilter"))
QM_RECORD(QM_VCDJ_, ApiFilters)

#define QM_VCDJ_ExtensionService(F)                          \
  F(std::string, ID, Json("id"))                             \
  F(std::string, Name, Json("name"))                         \
  F(std::string, Namespace, Json("namespace"))               \
  F(bool, Enabled, Json("enabled"))                          \
  F(std::string, RoutingKey, Json("routingKey"))             \
  F(std::string, Exchange, Json("exchange"))                 \
  F(vcd_json::ApiFilters, ApiFilters, Json("apiFilters"))    \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, ExtensionService)

#define QM_VCDJ_ExtensionServiceToRegister(F)             \
  F(std::string, Name, Json("name"))                      \
  F(std::string, Namespace, Json("namespace"))            \
  F(bool, Enabled, Json("enabled"))                       \
  F(std::string, RoutingKey, Json("routingKey"))          \
  F(std::string, Exchange, Json("exchange"))              \
  F(vcd_json::ApiFilters, ApiFilters, Json("apiFilters"))
QM_RECORD(QM_VCDJ_, ExtensionServiceToRegister)

#define QM_VCDJ_ExtensionRightRef(F)  \
  F(std::string, Href, Json("href")) \
  F(std::string, Name, Json("name"))
QM_RECORD(QM_VCDJ_, ExtensionRightRef)

#define QM_VCDJ_ExtensionRightRefs(F)                   \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link")) \
  F(vcd_json::List<vcd_json::ExtensionRightRef>, RightRefs, Json("right"))
QM_RECORD(QM_VCDJ_, ExtensionRightRefs)

#define QM_VCDJ_ExtensionRight(F)     \
  F(std::string, ID, Json("id"))     \
  F(std::string, Href, Json("href")) \
  F(std::string, Name, Json("name"))
QM_RECORD(QM_VCDJ_, ExtensionRight)

#define QM_VCDJ_ExtensionRightToRegister(F)                 \
  F(std::string, Name, Json("name"))                        \
  F(std::string, Description, Json("description"))          \
  F(std::string, Category, Json("category"))                \
  F(std::string, BundleKey, Json("bundleKey"))              \
  F(std::string, ServiceNamespace, Json("serviceNamespace"))
QM_RECORD(QM_VCDJ_, ExtensionRightToRegister)

#define QM_VCDJ_RightRefToAdd(F) F(std::string, Href, Json("href"))
QM_RECORD(QM_VCDJ_, RightRefToAdd)

#define QM_VCDJ_RightReferencesToAdd(F) \
  F(vcd_json::List<vcd_json::RightRefToAdd>, RightReference, Json("rightReference"))
QM_RECORD(QM_VCDJ_, RightReferencesToAdd)

}  // namespace quillmark::vcd_json
