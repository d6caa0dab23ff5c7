# Test registration. Every test carries labels:
#   unit  - fast and self-contained; also run under AddressSanitizer/UBSan in CI
#   slow  - too slow for the sanitizer build; run in Release only
#   e2e   - starts processes (relay, clients, Xvfb)
#   threads - unit tests whose code runs several threads; run like unit tests, and again
#           under ThreadSanitizer (VELANTRA_TSAN), which builds only these
#   ct    - constant-time checks under valgrind (VELANTRA_CT_CHECK)
# Tests that need a network port bind port 0 and ask the kernel for a free one, so ctest
# can run them in parallel.

include(GoogleTest)

# velantra_gtest(target SOURCES ... LIBS ... [LABELS label] [TIMEOUT seconds])
# One label per test binary: gtest_discover_tests flattens a list-valued property.
function(velantra_gtest target)
  if(NOT VELANTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "velantra_gtest(${target}): give one label, not ${ARG_LABELS}")
  endif()
  if(VELANTRA_TSAN AND NOT ARG_LABELS STREQUAL "threads")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/src/settle_threads.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock velantra_warnings)
  target_compile_definitions(${target} PRIVATE VELANTRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# velantra_ct_check(name TARGET target ARGS ...): runs target with ARGS under valgrind memcheck
# as the test ct_<name> (label "ct") in the constant-time check build. A report of a branch or
# index on a value derived from a secret fails it.
function(velantra_ct_check name)
  if(NOT VELANTRA_CT_CHECK OR NOT VELANTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TARGET" "ARGS" ${ARGN})
  add_test(NAME ct_${name}
    COMMAND ${VELANTRA_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes
            --suppressions=${PROJECT_SOURCE_DIR}/cmake/ct_check.supp
            --num-callers=30 $<TARGET_FILE:${ARG_TARGET}> ${ARG_ARGS})
  set_tests_properties(ct_${name} PROPERTIES LABELS ct TIMEOUT 900)
endfunction()
