/*
 * Parses JSON text into a DOM while capping how many values it holds and how deeply it nests. The
 * parser sends its events to LimitedSax, which counts each value before handing it to the
 * library's builder; a false return stops the parse at once. ParsePeerJson turns that stop, or an
 * exception, into an error result.
 */
#include "core/peer_json.h"

#include <exception>

#include <fmt/format.h>

namespace quillmark::core {
namespace {

// The library's DOM builder, stopped at the first value past the limits.
class LimitedSax {
 public:
  LimitedSax(PeerJson& root, const JsonLimits& limits) : dom_(root, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(PeerJson::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(PeerJson::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(PeerJson::number_float_t v, const PeerJson::string_t& s) {
    return Count() && dom_.number_float(v, s);
  }
  bool string(PeerJson::string_t& v) { return Count() && dom_.string(v); }
  bool binary(PeerJson::binary_t& v) { return Count() && dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  // Keys are not counted; the value that follows each one is.
  bool key(PeerJson::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drops the library's prefix: "[json.exception.parse_error.101] parse error ..." keeps only
    // what follows the bracket and blank.
    error_ = e.what();
    if (error_.starts_with("[json.exception.")) {
      if (const auto end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Count() {
    // Containers count as values too: with a limit of 3, [1,2] passes and [1,2,3] stops at its
    // last element.
    if (++values_ <= limits_.max_values) return true;
    error_ = fmt::format("JSON document holds more than {} values", limits_.max_values);
    return false;
  }
  bool Enter() {
    if (!Count()) return false;
    // With a limit of 2, [[]] passes and [[[]]] fails. The end events lower the depth again, so
    // siblings do not add up.
    if (++depth_ <= limits_.max_depth) return true;
    error_ = fmt::format("JSON nested deeper than {} levels", limits_.max_depth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<PeerJson> dom_;
  // Held by reference, so the limits must outlive the parse.
  const JsonLimits& limits_;
  int depth_ = 0;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

Result<PeerJson> ParsePeerJson(std::string_view text, const JsonLimits& limits) {
  PeerJson root;
  std::string error;
  try {
    LimitedSax sax(root, limits);
    // Text left over after the first complete value is also a syntax error.
    if (PeerJson::sax_parse(text.begin(), text.end(), &sax)) return root;
    error = sax.error().empty() ? "JSON syntax error" : sax.error();
  } catch (const std::exception& e) {
    // bad_alloc and the library's own size checks
    error = e.what();
  }
  return Fail(std::move(error));
}

namespace detail {
Error JsonIntegerError(const PeerJson& value, std::string_view type) {
  // A number reaches this as a fraction or an out-of-range value, so its own text is shown; other
  // kinds are named by type, as in "cannot unmarshal string into an int64".
  if (value.is_number()) return Error(fmt::format("JSON number {} is not an {} in range", value.dump(), type));
  return Error(fmt::format("cannot unmarshal {} into an {}", value.type_name(), type));
}
}  // namespace detail

}  // namespace quillmark::core
