# The programs as installed: client, chat-server and stream-dump in bin/,
# their manual pages in share/man/man1, and the version each one prints.
#
# Components: "client" (client), "tools" (stream-dump, dump/CMakeLists.txt),
# "server" (chat-server), each with its manual page, beside the library's
# "chatrpc", which stays installable alone. The service's systemd unit and
# default configuration are the component "service" (cmake/package.cmake).

# One version for every program: the project's, and the commit when built
# from a checkout. It is read when CMake configures, so a build configured
# before the last commit names the commit it was configured at.
set(CHATRPC_PROGRAM_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE chatrpc_commit
    RESULT_VARIABLE chatrpc_git_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(chatrpc_git_result EQUAL 0 AND chatrpc_commit)
    string(APPEND CHATRPC_PROGRAM_VERSION " (commit ${chatrpc_commit})")
  endif()
endif()
foreach(program IN ITEMS client chat-server stream-dump)
  target_compile_definitions(${program}
    PRIVATE CHATRPC_PROGRAM_VERSION="${CHATRPC_PROGRAM_VERSION}")
endforeach()

install(TARGETS client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT client)
install(TARGETS chat-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT server)

# Written by hand in roff; tests/packaging checks that each renders cleanly
# and names every option its program's --help lists.
set(CHATRPC_MAN_DIR ${PROJECT_SOURCE_DIR}/packaging/man)
install(FILES ${CHATRPC_MAN_DIR}/client.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${CHATRPC_MAN_DIR}/stream-dump.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${CHATRPC_MAN_DIR}/chat-server.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
