#pragma once

// Records on the wire described once, as a list of members: the JSON key, the
// member and the form its value travels in. The one list drives decoding from
// peer JSON (with the limits of json_codec.h), encoding into a Json document,
// and the streaming indented writer. Brings in nlohmann/json.
//
// A record is described by a function beside it, found by argument lookup:
//
//   constexpr auto JsonMembersOf(const Rec*) {
//     return std::tuple{http::Member("id", &Rec::id), http::Member<http::OmitEmpty>("note", &Rec::note)};
//   }
//
// Members are decoded, encoded and streamed in the order listed.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/time_format.h"
#include "http/json_codec.h"

namespace quillmark::http {

template <class Form, class R, class T>
struct JsonMember {
  using Record = R;
  using Value = T;
  using ValueForm = Form;
  std::string_view key;
  T R::*member;
};

// The value as JSON: an absent optional as null, an enumeration as its number.
struct Plain;

template <class Form = Plain, class R, class T>
constexpr JsonMember<Form, R, T> Member(std::string_view key, T R::*member) {
  return {key, member};
}

template <class T>
concept JsonDescribed = requires(const T* p) {
  JsonMembersOf(p);
};

// Writes the MarshalIndent form of a value as it goes: members and elements one
// line each, indented with tabs. The first failure is kept; writing goes on
// unchecked after it, the caller discards the text.
class IndentWriter {
 public:
  std::string& out() { return out_; }
  int depth() const { return static_cast<int>(first_.size()); }

  void Open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) Newline();
    out_ += c;
  }
  void Key(std::string_view key) {
    Next();
    core::AppendJsonString(out_, key, /*escape_html=*/false);
    out_ += ": ";
  }
  void Next() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    Newline();
  }
  void Text(std::string_view text) { core::AppendJsonString(out_, text, /*escape_html=*/false); }
  void Int(std::int64_t n) { out_ += std::to_string(n); }
  void Null() { out_ += "null"; }

  void Fail(core::Error error) {
    if (!error_) error_ = std::move(error);
  }
  const std::optional<core::Error>& error() const { return error_; }

 private:
  void Newline() {
    out_ += '\n';
    out_.append(first_.size(), '\t');
  }

  std::string out_;
  std::vector<bool> first_;
  std::optional<core::Error> error_;
};

// ---- the walkers over a description ----

template <JsonDescribed R>
void ReadRecord(const PeerJson& j, R& record) {
  std::apply(
      [&](const auto&... m) { (std::remove_cvref_t<decltype(m)>::ValueForm::Read(j, m.key, record.*m.member), ...); },
      JsonMembersOf(static_cast<const R*>(nullptr)));
}

template <class J, JsonDescribed R>
void WriteRecord(J& j, const R& record) {
  j = J::object();
  std::apply(
      [&](const auto&... m) { (std::remove_cvref_t<decltype(m)>::ValueForm::Write(j, m.key, record.*m.member), ...); },
      JsonMembersOf(static_cast<const R*>(nullptr)));
}

template <JsonDescribed R>
void StreamRecord(IndentWriter& w, const R& record);

// ---- forms ----

namespace detail {
// from_json reports through exceptions; Unmarshal, the edge of this codec, turns them back into errors.
template <class T>
void ReadOrThrow(const PeerJson& j, std::string_view key, T& out) {
  if (auto st = ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
}  // namespace detail

struct Plain {
  template <class T>
  static void Read(const PeerJson& j, std::string_view key, T& out) {
    if constexpr (std::is_enum_v<T>) {
      auto n = static_cast<std::underlying_type_t<T>>(out);
      detail::ReadOrThrow(j, key, n);
      out = static_cast<T>(n);
    } else {
      detail::ReadOrThrow(j, key, out);
    }
  }
  template <class J, class T>
  static void Write(J& j, std::string_view key, const T& v) {
    j[std::string(key)] = Value<J>(v);
  }
  template <class R, class T>
  static void Stream(IndentWriter& w, std::string_view key, const R&, const T& v) {
    w.Key(key);
    Put(w, v);
  }

 private:
  template <class J, class T>
  static J Value(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      return v ? Value<J>(*v) : J(nullptr);
    } else if constexpr (std::is_enum_v<T>) {
      return J(static_cast<std::underlying_type_t<T>>(v));
    } else {
      return J(v);
    }
  }
  template <class T>
  static void Put(IndentWriter& w, const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      v ? Put(w, *v) : w.Null();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      w.Text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      w.out() += v ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else if constexpr (detail::IsList<T>::value) {
      w.Open('[');
      for (const auto& item : v) {
        w.Next();
        Put(w, item);
      }
      w.Close(']');
    } else {
      StreamRecord(w, v);
    }
  }
};

// As Plain, but an empty string or an absent optional is left out when encoding.
struct OmitEmpty : Plain {
  template <class J, class T>
  static void Write(J& j, std::string_view key, const T& v) {
    if (!Empty(v)) Plain::Write(j, key, v);
  }
  template <class R, class T>
  static void Stream(IndentWriter& w, std::string_view key, const R& record, const T& v) {
    if (!Empty(v)) Plain::Stream(w, key, record, v);
  }

 private:
  template <class T>
  static bool Empty(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      return !v.has_value();
    } else {
      return v.empty();
    }
  }
};

// A core::Uuid as its text. An absent or null member leaves the value as it was.
struct UuidText {
  template <class T>
  static void Read(const PeerJson& j, std::string_view key, T& out) {
    std::optional<std::string> text;
    detail::ReadOrThrow(j, key, text);
    if (!text) return;
    auto uuid = T::Parse(*text);
    if (!uuid) throw std::invalid_argument(uuid.error().Text());
    out = *uuid;
  }
  template <class J, class T>
  static void Write(J& j, std::string_view key, const T& v) {
    j[std::string(key)] = v.String();
  }
  template <class R, class T>
  static void Stream(IndentWriter& w, std::string_view key, const R&, const T& v) {
    w.Key(key);
    w.Text(v.String());
  }
};

// A duration as its count of nanoseconds.
struct Nanoseconds {
  template <class T>
  static void Read(const PeerJson& j, std::string_view key, T& out) {
    std::int64_t n = out.count();
    detail::ReadOrThrow(j, key, n);
    out = T(n);
  }
  template <class J, class T>
  static void Write(J& j, std::string_view key, const T& v) {
    j[std::string(key)] = static_cast<std::int64_t>(v.count());
  }
};

// An optional unsigned integer; negative or fractional numbers are refused
// rather than wrapped into huge values.
struct StrictUnsigned : Plain {
  static void Read(const PeerJson& j, std::string_view key, std::optional<std::uint64_t>& out);
};

// An optional time as RFC 3339 text; absent, null or empty text leaves it.
// Decoding only: records with such a member have no encoder.
struct Rfc3339 {
  static void Read(const PeerJson& j, std::string_view key, std::optional<core::TimePoint>& out);
};

// JSON text carried as it is, kept as text (null when absent). Streamed
// re-indented, not parsed into a document; `Id` names the record in the error
// when the text is not valid JSON. Encoding into a document parses it and
// throws on invalid text.
template <auto Id>
struct EmbeddedJson {
  static void Read(const PeerJson& j, std::string_view key, std::optional<std::string>& out) {
    const PeerJson* value = FindMember(j, key);
    out.reset();
    if (value != nullptr && !value->is_null()) out = value->dump();
  }
  template <class J>
  static void Write(J& j, std::string_view key, const std::optional<std::string>& v) {
    j[std::string(key)] = v ? J::parse(*v) : J(nullptr);
  }
  template <class R>
  static void Stream(IndentWriter& w, std::string_view key, const R& record, const std::optional<std::string>& v) {
    w.Key(key);
    if (!v) {
      w.Null();
    } else if (!AppendIndented(w.out(), *v, w.depth())) {
      w.Fail(core::Error("raw data of object " + core::Quote(record.*Id) + " is not valid JSON"));
    }
  }
};

template <JsonDescribed R>
void StreamRecord(IndentWriter& w, const R& record) {
  w.Open('{');
  std::apply(
      [&](const auto&... m) {
        (std::remove_cvref_t<decltype(m)>::ValueForm::Stream(w, m.key, record, record.*m.member), ...);
      },
      JsonMembersOf(static_cast<const R*>(nullptr)));
  w.Close('}');
}

// The MarshalIndent form of `record`, written directly.
template <JsonDescribed R>
core::Result<std::string> StreamIndented(const R& record, std::size_t reserve = 0) {
  IndentWriter w;
  w.out().reserve(reserve);
  StreamRecord(w, record);
  if (w.error()) return std::unexpected(*w.error());
  return std::move(w.out());
}

}  // namespace quillmark::http

// Every described record converts to and from nlohmann's documents through its description.
template <quillmark::http::JsonDescribed T>
struct nlohmann::adl_serializer<T, void> {
  template <class J>
  static void to_json(J& j, const T& v) {
    quillmark::http::WriteRecord(j, v);
  }
  static void from_json(const quillmark::http::PeerJson& j, T& v) { quillmark::http::ReadRecord(j, v); }
};
