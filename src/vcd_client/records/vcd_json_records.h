#pragma once

// Records of Cloud Director's JSON documents (the JSON variant of the legacy
// API). Each list gives the fields in stored order: C++ type, field name, JSON
// key. Keys match without regard to case when decoding.

#include <cstdint>
#include <string>

#include "vcd_client/records/record_types.h"

namespace quillmark::vcd_json {

#define QM_VCDJ_Link(F)               \
  F(std::string, Href, Json("href")) \
  F(std::string, ID, Json("id"))     \
  F(std::string, Type, Json("type")) \
  F(std::string, Name, Json("name")) \
  F(std::string, Rel, Json("rel"))
QM_RECORD(QM_VCDJ_, Link)

#define QM_VCDJ_Entity(F)             \
  F(std::string, ID, Json("id"))     \
  F(std::string, Type, Json("type")) \
  F(std::string, Name, Json("name")) \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link"))
QM_RECORD(QM_VCDJ_, Entity)

#define QM_VCDJ_Session(F)                              \
  F(vcd_json::List<vcd_json::Link>, Link, Json("link")) \
  F(std::string, LocationID, Json("locationId"))
QM_RECORD(QM_VCDJ_, Session)

}  // namespace quillmark::vcd_json
