# Install rules of corvantis-receiver (component "receiver") and its Debian package.
#   cmake --install BUILD --component receiver --prefix /usr --strip   lays out the files
#   cmake --build BUILD --target receiver-deb                          writes
#     BUILD/packages/corvantis-receiver_<version>_<arch>.deb (make-deb.sh; dpkg-deb)
# The unit, the sysusers.d file and the configuration file go to the system's folders
# whatever the prefix; the unit's ExecStart names /usr/bin/corvantis-receiver, the
# package's place (an install under another prefix changes it in a drop-in).
include(GNUInstallDirs)

set(CORVANTIS_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Folder of the installed systemd unit")
set(CORVANTIS_SYSUSERSDIR /usr/lib/sysusers.d CACHE PATH "Folder of the installed sysusers.d file")
set(RECEIVER_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(RECEIVER_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(RECEIVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/corvantis-receiver)

# Made at configure time (and again when a source changes), so that installing needs no
# build step beyond the program itself. gzip -n: no name and no time in the archives.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${RECEIVER_PACKAGING}/corvantis-receiver.8 ${RECEIVER_PACKAGING}/changelog)
file(MAKE_DIRECTORY ${RECEIVER_PACKAGING_OUT})
foreach(page corvantis-receiver.8 changelog)
  execute_process(COMMAND gzip -9nc ${RECEIVER_PACKAGING}/${page}
    OUTPUT_FILE ${RECEIVER_PACKAGING_OUT}/${page}.gz RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip ${page}: ${gzip_result}")
  endif()
endforeach()

# Hardening of the program as Debian builds its packages: fortified libc calls in every
# optimised object of the receiver, and its relocations read-only before it runs.
get_property(receiver_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(t ${receiver_targets})
  get_target_property(kind ${t} TYPE)
  if(kind MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    target_compile_definitions(${t} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endforeach()
target_link_options(corvantis-receiver PRIVATE LINKER:-z,relro,-z,now)

install(TARGETS corvantis-receiver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT receiver)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/dist/corvantis-receiver.service
  DESTINATION ${CORVANTIS_SYSTEMD_UNITDIR} COMPONENT receiver)
install(FILES ${RECEIVER_PACKAGING}/corvantis-receiver.sysusers
  DESTINATION ${CORVANTIS_SYSUSERSDIR} RENAME corvantis-receiver.conf COMPONENT receiver)
install(FILES ${RECEIVER_PACKAGING_OUT}/corvantis-receiver.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT receiver)
# The configuration file: a conffile of the package (make-deb.sh lists every file under /etc).
install(FILES ${RECEIVER_PACKAGING}/receiver.conf DESTINATION /etc/corvantis-receiver COMPONENT receiver)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/dist/nginx-corvantis-receiver.conf ${RECEIVER_PACKAGING}/copyright
  ${RECEIVER_PACKAGING_OUT}/changelog.gz DESTINATION ${RECEIVER_DOCDIR} COMPONENT receiver)

add_custom_target(receiver-deb
  COMMAND bash ${RECEIVER_PACKAGING}/make-deb.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/packages
  DEPENDS corvantis-receiver
  COMMENT "Debian package of corvantis-receiver"
  USES_TERMINAL VERBATIM)

if(CORVANTIS_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME receiver_package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/test_package.py -v)
  set_tests_properties(receiver_package PROPERTIES LABELS receiver TIMEOUT 300 ENVIRONMENT
    "CORVANTIS_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANTIS_SOURCE=${CMAKE_SOURCE_DIR};CORVANTIS_PROGRAM=${CMAKE_BINARY_DIR}/corvantis")
endif()
