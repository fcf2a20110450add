/*
 * Builds stored objects from save requests and tells whether two payloads differ, ignoring the
 * order of their fragments. Convert serves both ToObject overloads, copying or moving by how the
 * request arrives. The change test and the normal form share Fragments, so both cut text at the
 * same separators. The cutting works on characters, not on parsed JSON, so a comma inside a quoted
 * value cuts too.
 */
#include "object/object.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace quillmark::object {
namespace {

bool IsSeparator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Gives one piece more than there are separators, empty ones included: "{a}" yields an empty
// piece, "a" and another empty piece. The views point into the argument and must not outlive it.
std::vector<std::string_view> Fragments(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsSeparator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Compares the normal forms without building them: joining comma-free pieces with ','
// is one-to-one, so equal sorted piece lists mean equal normal forms.
bool SameFragments(std::string_view a, std::string_view b) {
  // An unchanged re-save, the common case, ends here.
  if (a == b) return true;
  // The normal form keeps the length of its input.
  if (a.size() != b.size()) return false;
  auto pa = Fragments(a);
  auto pb = Fragments(b);
  if (pa.size() != pb.size()) return false;
  std::sort(pa.begin(), pa.end());
  std::sort(pb.begin(), pb.end());
  return pa == pb;
}

template <class In>
Object Convert(In&& in) {
  Object out;
  // Each forwarded use touches a different member, so an rvalue gives up its strings one at a time
  // and Version stays readable for the choice below.
  out.Id = std::forward<In>(in).ID;
  out.Version = in.Version;
  out.Type = in.Type;
  out.OrgId = std::forward<In>(in).OrgID;
  if (KeepsRawData(in.Version)) {
    out.RawData = std::forward<In>(in).Data;
  } else {
    out.Data = std::forward<In>(in).Data;
  }
  return out;
}

}  // namespace

Object ToObject(const ObjectToSave& in) { return Convert(in); }
Object ToObject(ObjectToSave&& in) { return Convert(std::move(in)); }

bool IsDataEqual(const Object& a, Version b_version, std::string_view b_data, std::string_view b_raw_data) {
  const std::string_view a_raw = a.RawData ? std::string_view(*a.RawData) : std::string_view();
  return IsDataEqual(a.Version, a.Data, a_raw, b_version, b_data, b_raw_data);
}

bool IsDataEqual(Version a_version, std::string_view a_data, std::string_view a_raw_data, Version b_version,
                 std::string_view b_data, std::string_view b_raw_data) {
  if (a_version != b_version) return false;
  return SameFragments(a_data, b_data) && SameFragments(a_raw_data, b_raw_data);
}

std::string PrepareForFastCompare(std::string_view text) {
  auto pieces = Fragments(text);
  std::stable_sort(pieces.begin(), pieces.end());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // n pieces need n - 1 commas, one for each separator cut: "{b,a}" becomes ",,a,b", again five
    // characters.
    if (i != 0) out.push_back(',');
    out.append(pieces[i]);
  }
  return out;
}

Timestamp NowUnixNanoByClock(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace quillmark::object
