# Installs the transport for other C++ programs: the public headers of base,
# codec, net and rpc under include/chatrpc/ (so that they are included as in
# this tree, "codec/codec.h"), their libraries, a CMake package
# (find_package(chatrpc 0.1 CONFIG) gives chatrpc::base, chatrpc::codec,
# chatrpc::net, chatrpc::rpc and chatrpc::rpc_server, and checks the version)
# and chatrpc.pc for pkg-config. Everything belongs to the install component
# "chatrpc", so `cmake --install <build> --component chatrpc` needs only these
# libraries built. rpc::Server's event library is compiled into
# chatrpc::rpc_server and appears in no installed header, so consumers need no
# event-library headers.
#
# Static by default, and position-independent, so that a consumer's own
# shared library can link them; with -DBUILD_SHARED_LIBS=ON shared, with the
# SONAME libchat_<layer>.so.MAJOR.MINOR (nothing promises compatibility across
# minor versions before 1.0, as the package version file says too).
# OpenSSL appears in no installed header, but chatrpc::rpc and
# chatrpc::rpc_server carry TLS, so as static libraries they bring libssl and
# libcrypto (OpenSSL 3) to every program that links them.
include(CMakePackageConfigHelpers)

set(CHATRPC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/chatrpc)
set(CHATRPC_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/chatrpc)
set(CHATRPC_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(chatrpc_targets chat_base chat_codec chat_net chat_rpc chat_rpc_server)
foreach(target IN LISTS chatrpc_targets)
  string(REGEX REPLACE "^chat_" "" exported ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${exported})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      # An installed shared library finds its siblings beside itself.
      INSTALL_RPATH "$ORIGIN")
    # Position-independent code may let every exported function be replaced
    # at load time, which would keep the compiler from inlining calls between
    # them; nothing here is meant to be replaced that way.
    target_compile_options(${target} PRIVATE
      $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>)
  endif()
endforeach()

install(TARGETS ${chatrpc_targets}
  EXPORT chatrpcTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chatrpc
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chatrpc
    NAMELINK_COMPONENT chatrpc)

# The public headers: every header at the top of these layers' folders, and
# the few a public one must include from its detail/ folder (not API; never
# from internal/, which stays out). tools/check-layers applies the same rule
# to find the installed headers it checks.
foreach(layer IN ITEMS base codec net rpc)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/
    DESTINATION ${CHATRPC_INCLUDEDIR}/${layer} COMPONENT chatrpc
    FILES_MATCHING PATTERN "*.h"
    PATTERN "internal" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/base/version.h
  DESTINATION ${CHATRPC_INCLUDEDIR}/base COMPONENT chatrpc)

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
  VERSION ${PROJECT_VERSION}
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
