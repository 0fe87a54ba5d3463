# Release checks. The Windows program: its import table, version resource and manifest.
# Both builds: the player package that scripts/release.sh packs from the built program.
set(RELEASE_TEST_ENV
  "CORVANTIS_PROGRAM=$<TARGET_FILE:corvantis>;CORVANTIS_BUILD=${E2E_BUILD};CORVANTIS_SOURCE=${CMAKE_SOURCE_DIR}")
if(WIN32)
  add_test(NAME release_check_exe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/release_check_exe.py)
  set_tests_properties(release_check_exe PROPERTIES TIMEOUT 120 ENVIRONMENT "${RELEASE_TEST_ENV}")
endif()
add_test(NAME release_check_package
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/release_check_package.py)
set_tests_properties(release_check_package PROPERTIES TIMEOUT 600 ENVIRONMENT "${RELEASE_TEST_ENV}")
if(WIN32)
  # Signs a release with a CA, a code-signing certificate and a time-stamp authority of
  # its own (openssl ts on loopback), and runs the signed program under Wine.
  add_test(NAME release_check_signing
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/release_check_signing.py)
  set_tests_properties(release_check_signing PROPERTIES TIMEOUT 600 ENVIRONMENT "${RELEASE_TEST_ENV}")
endif()
