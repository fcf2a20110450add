/*
 * Builds an OpenSSL configuration in memory from the host's own TLS defaults plus a minimum
 * protocol version, and loads it over what the library already has. EnforceTlsFloor runs Load once
 * and keeps its result. Load initialises the library first, then has HostSystemDefaults read the
 * host's file, and applies the merged text last.
 */
#include "messaging/tls_floor.h"

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/openssl_util.h"

namespace quillmark::messaging {
namespace {

using Conf = std::unique_ptr<CONF, core::ossl::Deleter<NCONF_free>>;

// The host's "system_default" settings (the section the ssl_conf module applies to
// every new context), one "name = value" line each, without MinProtocol unless it
// asks for more than TLS 1.2.
std::string HostSystemDefaults() {
  const char* env = std::getenv("OPENSSL_CONF");
  std::string path;
  // An empty variable counts as unset and falls back to the library's default path, whose string
  // the caller must free.
  if (env != nullptr && *env != '\0') {
    path = env;
  } else {
    char* file = CONF_get1_default_config_file();
    if (file == nullptr) return {};
    path = file;
    OPENSSL_free(file);
  }
  Conf conf(NCONF_new(nullptr));
  long line = 0;
  if (!conf || NCONF_load(conf.get(), path.c_str(), &line) <= 0) {
    // A failed read leaves entries in OpenSSL's error queue; uncleared, they could show up in a
    // later, unrelated error text. A missing or unreadable file simply means no host settings.
    ERR_clear_error();
    return {};
  }
  auto lookup = [&](const char* section, const char* name) -> const char* {
    const char* v = NCONF_get_string(conf.get(), section, name);
    if (v == nullptr) ERR_clear_error();
    return v;
  };
  // Each value names the next section to look in: openssl_conf, then ssl_conf, then
  // system_default. A missing link ends the chain with no host settings.
  const char* init = lookup(nullptr, "openssl_conf");
  const char* ssl = init ? lookup(init, "ssl_conf") : nullptr;
  const char* defaults = ssl ? lookup(ssl, "system_default") : nullptr;
  if (defaults == nullptr) return {};
  STACK_OF(CONF_VALUE)* values = NCONF_get_section(conf.get(), defaults);
  std::string out;
  for (int i = 0; values != nullptr && i < sk_CONF_VALUE_num(values); ++i) {
    const CONF_VALUE* v = sk_CONF_VALUE_value(values, i);
    const std::string name = v->name;
    const std::string value = v->value;
    // A host value of TLSv1 is dropped here and Load then adds TLSv1.2; TLSv1.3 is kept, and Load,
    // finding the name, adds nothing.
    if (name == "MinProtocol" && value != "TLSv1.3") continue;
    out += name + " = " + value + "\n";
  }
  return out;
}

core::Status Load() {
  // OpenSSL loads the default configuration once per process. Doing it here keeps a later implicit
  // initialisation from putting the host's section back over the merged one.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return core::Fail("tls floor: init: " + core::ossl::LastError());
  }
  OPENSSL_load_builtin_modules();
  std::string settings = HostSystemDefaults();
  if (settings.find("MinProtocol") == std::string::npos) settings += "MinProtocol = TLSv1.2\n";
  // The settings must come last, since lines belong to the section header above them.
  const std::string text =
      "quillmark_openssl_conf = quillmark_init\n"
      "[quillmark_init]\nssl_conf = quillmark_ssl\n"
      "[quillmark_ssl]\nsystem_default = quillmark_system_default\n"
      "[quillmark_system_default]\n" +
      settings;
  Conf conf(NCONF_new(nullptr));
  core::ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  long line = 0;
  if (!conf || !bio || NCONF_load_bio(conf.get(), bio.get(), &line) <= 0) {
    return core::Fail("tls floor: configuration: " + core::ossl::LastError());
  }
  if (CONF_modules_load(conf.get(), "quillmark_openssl_conf", 0) <= 0) {
    return core::Fail("tls floor: load: " + core::ossl::LastError());
  }
  return core::Ok();
}

}  // namespace

core::Status EnforceTlsFloor() {
  // The static is initialised once even when threads race, the others waiting for it. A failure is
  // kept as well, so calling again does not retry.
  static const core::Status result = Load();
  return result;
}

}  // namespace quillmark::messaging
