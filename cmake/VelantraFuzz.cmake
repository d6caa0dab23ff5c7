# libFuzzer targets. Every library that parses bytes from outside keeps its targets in its own
# fuzz/ folder, one <name>.cpp per target and a committed seed corpus in fuzz/corpus/<name>/.
# Each target is also a ctest (label "fuzz") that fuzzes for a bounded time starting from that
# corpus; inputs it finds go to the build tree, never into the source tree (scripts/fuzz runs
# longer campaigns that do keep them).
#
# The fuzz build compiles the whole project with the sanitizers and coverage instrumentation
# (see VelantraOptions.cmake), so the fuzzer sees into every layer a target reaches.

set(VELANTRA_FUZZ_SECONDS 10 CACHE STRING "How long each fuzz target runs under ctest, in seconds")

# velantra_fuzz_target(name LIBS lib... [INCLUDES dir...] [MAX_LEN bytes])
function(velantra_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velantra_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/testing/include
    ${ARG_INCLUDES})

  set(work_dir ${CMAKE_CURRENT_BINARY_DIR}/work/${name})
  set(options -timeout=5 -rss_limit_mb=2048 -print_final_stats=1)
  if(ARG_MAX_LEN)
    list(APPEND options -max_len=${ARG_MAX_LEN})
  endif()
  file(MAKE_DIRECTORY ${work_dir}/corpus)
  add_test(NAME fuzz_${name}
    COMMAND ${name} -max_total_time=${VELANTRA_FUZZ_SECONDS} ${options} -artifact_prefix=${work_dir}/
            ${work_dir}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  # scripts/fuzz reads these to run a longer campaign with the same options.
  string(JOIN " " option_text ${options})
  set_property(GLOBAL APPEND PROPERTY VELANTRA_FUZZ_TARGETS
    "${name} $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${option_text}")
endfunction()

# velantra_fuzz_manifest(): writes fuzz_targets.txt in the build tree, one target a line: name,
# binary, source corpus, options. Called once, after every component has added its targets.
function(velantra_fuzz_manifest)
  get_property(targets GLOBAL PROPERTY VELANTRA_FUZZ_TARGETS)
  string(JOIN "\n" content ${targets})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()
