#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace quillmark::object {

// Signed count of nanoseconds since the Unix epoch (UTC).
using Timestamp = std::int64_t;

// Form of an object's data: 0 keeps it in Object::Data (text), 1 in Object::RawData (embedded JSON).
using Version = std::int64_t;
inline constexpr Version kVersionData = 0;
inline constexpr Version kVersionRawData = 1;

// Type codes of the push format; fixed numbers.
enum class ObjectType : std::int64_t {
  kOrg = 0,
  kUser = 1,
  kVdc = 2,
  kVApp = 3,
  kVm = 4,
  kVcd = 5,
  kVCenter = 6,
  kRole = 7,
};

// One inventory object as stored and pushed.
struct Object {
  std::string Id;
  object::Version Version = kVersionData;
  ObjectType Type = ObjectType::kOrg;
  std::optional<std::string> OrgId;  // absent for organisations, the cloud and vCenter servers
  Timestamp CreatedAt = 0;
  Timestamp UpdatedAt = 0;
  std::optional<Timestamp> DeletedAt;  // set on tombstones
  std::string Data;                    // version 0: the entity's JSON as text; empty otherwise
  std::optional<std::string> RawData;  // version 1: the entity's JSON bytes; absent otherwise

  bool operator==(const Object&) const = default;
};

// Input of the object store's Save.
struct ObjectToSave {
  std::string ID;
  ObjectType Type = ObjectType::kOrg;
  std::optional<std::string> OrgID;
  std::string Data;  // the entity's JSON bytes
  object::Version Version = kVersionData;
  bool Sync = false;  // push even when the data did not change
};

// Push bookkeeping of one object. It needs pushing when SyncedAt is absent or differs from UpdatedAt.
struct SyncState {
  std::string ObjectId;
  Timestamp UpdatedAt = 0;  // change mark
  std::optional<Timestamp> SyncedAt;

  bool operator==(const SyncState&) const = default;
};

// True when data of this version lives in RawData rather than Data.
inline bool KeepsRawData(Version v) { return v != kVersionData; }

// Copies ID, Type, OrgID and Version; the bytes go to Data for version 0 and to RawData
// otherwise. Timestamps are zero and DeletedAt is absent.
Object ToObject(const ObjectToSave& in);
Object ToObject(ObjectToSave&& in);

// The order-insensitive change test: false when the versions differ, otherwise true when
// both Data and RawData hold the same fragments between ',', '[', ']', '{' and '}' in any
// order. Timestamps, type and organisation are not compared. An absent RawData compares
// like an empty one.
bool IsDataEqual(const Object& a, Version b_version, std::string_view b_data, std::string_view b_raw_data);
// The same on views, for callers that hold the bytes elsewhere.
bool IsDataEqual(Version a_version, std::string_view a_data, std::string_view a_raw_data, Version b_version,
                 std::string_view b_data, std::string_view b_raw_data);

// The normal form behind IsDataEqual: brackets and braces become ',', the text is split at
// ',', the pieces are sorted byte-wise (stable) and joined with ','.
std::string PrepareForFastCompare(std::string_view text);

// The clock's current time as a Timestamp.
Timestamp NowUnixNanoByClock(const core::Clock& clock);

}  // namespace quillmark::object
