# Installs the transport for other C++ programs: the public headers of base,
# codec, net and rpc under include/chatrpc/ (so that they are included as in
# this tree, "codec/codec.h"), their static libraries, a CMake package
# (find_package(chatrpc CONFIG) gives chatrpc::base, chatrpc::codec,
# chatrpc::net, chatrpc::rpc and chatrpc::rpc_server) and chatrpc.pc for
# pkg-config. Everything belongs to the install component "chatrpc", so
# `cmake --install <build> --component chatrpc` needs only these libraries
# built. rpc::Server's event library is compiled into chatrpc::rpc_server and
# appears in no installed header, so consumers need no event-library headers.
# OpenSSL appears in no installed header either, but chatrpc::rpc and
# chatrpc::rpc_server carry TLS, so as static libraries they bring libssl and
# libcrypto (OpenSSL 3) to every program that links them.
# Internal headers stay out, but for the few that a public header includes (tools/check-install compiles each installed header alone, so a
# missing one fails the test run).
include(CMakePackageConfigHelpers)

set(CHATRPC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/chatrpc)
set(CHATRPC_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/chatrpc)
set(CHATRPC_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(chatrpc_targets chat_base chat_codec chat_net chat_rpc chat_rpc_server)
foreach(target IN LISTS chatrpc_targets)
  string(REGEX REPLACE "^chat_" "" exported ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${exported})
endforeach()

install(TARGETS ${chatrpc_targets}
  EXPORT chatrpcTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chatrpc
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chatrpc)

# The public headers and every project header they include.
foreach(header IN ITEMS
    base/mutex.h base/status.h base/thread_annotations.h base/unique_fd.h
    codec/codec.h
    # codec.h writes records through these inline helpers.
    codec/internal/record_writer.h codec/internal/timestamp.h
    codec/internal/wire.h
    net/net.h
    rpc/records.h rpc/rpc_client.h rpc/rpc_server.h rpc/server.h rpc/tls.h)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CHATRPC_INCLUDEDIR}/${dir} COMPONENT chatrpc)
endforeach()

install(EXPORT chatrpcTargets
  NAMESPACE chatrpc::
  DESTINATION ${CHATRPC_CMAKEDIR}
  COMPONENT chatrpc)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/chatrpcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/chatrpcConfig.cmake
  INSTALL_DESTINATION ${CHATRPC_CMAKEDIR})
# Nothing promises compatibility across minor versions before 1.0.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/chatrpcConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/chatrpcConfig.cmake
  ${PROJECT_BINARY_DIR}/chatrpcConfigVersion.cmake
  DESTINATION ${CHATRPC_CMAKEDIR} COMPONENT chatrpc)

# The .pc file finds the prefix from its own place, so an install moved with
# `cmake --install --prefix` (or copied elsewhere) still points at itself.
file(RELATIVE_PATH CHATRPC_PC_TO_PREFIX
  /prefix/${CHATRPC_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" CHATRPC_PC_TO_PREFIX ${CHATRPC_PC_TO_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/chatrpc.pc.in
  ${PROJECT_BINARY_DIR}/chatrpc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/chatrpc.pc
  DESTINATION ${CHATRPC_PKGCONFIGDIR} COMPONENT chatrpc)
