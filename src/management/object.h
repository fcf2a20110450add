#pragma once

// Minimal inventory object record, enough for the management service client.

#include <cstdint>
#include <optional>
#include <string>

namespace quillmark::management {

// Signed nanoseconds since the Unix epoch (UTC).
using Timestamp = std::int64_t;

// Form of an object's data: 0 text in `data`, 1 embedded JSON in `raw_data`.
using Version = int;

struct Object {
  std::string id;
  Version version = 0;
  int type = 0;
  std::optional<std::string> org_id;
  Timestamp created_at = 0;
  Timestamp updated_at = 0;
  std::optional<Timestamp> deleted_at;
  std::string data;
  std::string raw_data;  // JSON bytes; empty: absent
};

}  // namespace quillmark::management
