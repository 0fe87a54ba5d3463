# ICMP echo tests that need network namespaces of their own (root; skipped otherwise).
if(WIN32)
  set(MEASURE_NETNS_BUILD win32)
else()
  set(MEASURE_NETNS_BUILD linux)
endif()
add_test(NAME measure_icmp_netns
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/netns_icmp.sh
          $<TARGET_FILE:test_icmp_echo> ${MEASURE_NETNS_BUILD} ${CMAKE_SOURCE_DIR})
set_tests_properties(measure_icmp_netns PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
