# Every third-party library comes from a Debian package (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
# cpp-httplib must be compiled with its own flags, or class layouts differ from the shared library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Broker clients of the messaging subsystem (and of its test peers).
find_package(PahoMqttCpp REQUIRED)
pkg_check_modules(RABBITMQ_C REQUIRED IMPORTED_TARGET librabbitmq)
# Readiness and stop notices to the service manager (sd_notify).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The metrics registry and its text format.
find_package(prometheus-cpp CONFIG REQUIRED)
