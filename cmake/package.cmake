# `make deb`: the service, its tool, the migrations, the unit, sample configuration
# files and the operator's guide in one Debian package (CPack).
include(GNUInstallDirs)
install(TARGETS quillmark quillmark-encrypt-password RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/migrations/ DESTINATION share/quillmark/migrations FILES_MATCHING PATTERN "*.sql")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmark.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION /etc/quillmark PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml ${PROJECT_SOURCE_DIR}/packaging/additional-config.yml
        DESTINATION share/doc/quillmark/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md DESTINATION share/doc/quillmark)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION "${QUILLMARK_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "quillmark maintainers <quillmark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cloud Director inventory and single sign-on agent")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QUILLMARK_BUILD_NUMBER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Fast to build and small: gzip, and binaries without their debug sections.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
include(CPack)
