# Debian packages, made in the release build with `cpack -G DEB`
# (tools/check-package builds, lists, installs and removes them):
#   chat-client     client and stream-dump with their manual pages
#                   (components client and tools)
#   chat-server     the service, its manual page, its systemd unit and
#                   /etc/default/chat-server (components server and service)
#   libchatrpc-dev  headers, libraries, CMake package and pkg-config file
#                   (component chatrpc, cmake/install.cmake)
# Each package's dependencies come from dpkg-shlibdeps (dpkg-dev).

# The unit and its configuration name /usr/bin/chat-server and /etc, so they
# belong to the package alone: EXCLUDE_FROM_ALL keeps them out of a plain
# `cmake --install`, and `--component service` (as CPack does) takes them.
set(CHATRPC_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${CHATRPC_PACKAGING_DIR}/chat-server.service
  DESTINATION /lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${CHATRPC_PACKAGING_DIR}/chat-server.default
  DESTINATION /etc/default RENAME chat-server
  COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME chat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "chat developers")
set(CPACK_PACKAGE_CONTACT "chat developers <chat@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL client tools server service chatrpc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

# Group names are the upper-case part of the CPACK_DEBIAN_<GROUP>_* names.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME chat-client)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "console chat client and stream dump\n The client joins a chat service and sends each typed line; stream-dump\n shows captured traffic of its binary protocol.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME chat-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "chat service for the console chat client\n Runs as a systemd service; its options are in /etc/default/chat-server\n and its store in /var/lib/chat.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${CHATRPC_PACKAGING_DIR}/debian/conffiles
  ${CHATRPC_PACKAGING_DIR}/debian/postinst
  ${CHATRPC_PACKAGING_DIR}/debian/prerm
  ${CHATRPC_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libchatrpc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "value stream and remote procedure calls over TCP (C++20, development files)\n Headers, libraries, CMake package and pkg-config file of the chat's\n transport, for other C++ programs.")

include(CPack)
cpack_add_component_group(client)
cpack_add_component_group(server)
cpack_add_component_group(dev)
cpack_add_component(client GROUP client)
cpack_add_component(tools GROUP client)
cpack_add_component(server GROUP server)
cpack_add_component(service GROUP server)
cpack_add_component(chatrpc GROUP dev)
