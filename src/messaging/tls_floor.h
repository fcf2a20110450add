#pragma once

#include "core/error.h"

namespace quillmark::messaging {

// Makes TLS 1.2 the oldest version that any TLS context created from now on in
// this process will speak, whatever the library using it asks for (the MQTT
// library ignores the version it is handed). Loads, once per process, an OpenSSL
// configuration whose "system_default" section keeps the host's own settings and
// raises MinProtocol to TLSv1.2 (a stricter host setting is kept). Contexts
// created before the call keep their settings. Thread-safe; later calls give the
// first call's result.
core::Status EnforceTlsFloor();

}  // namespace quillmark::messaging
