# The accuracy bench's judge, from saved figures (bench/figures/): every goal must be
# MISSED by a run falsified in the way it watches. No namespaces, no root; Python's
# standard library only.
add_test(NAME bench_accuracy_goals
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/test_accuracy_goals.py -v)
set_tests_properties(bench_accuracy_goals PROPERTIES TIMEOUT 300)
