# What the pqc-vectors command-line scripts share: a fresh scratch directory, running the tool
# with an expected exit status, gen output fed back to check, and a record changed by one digit.
# Arguments of the including script: -DTOOL=<pqc-vectors> -DWORK_DIR=<scratch directory>

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# run(expected_status args...) runs the tool with args and stops the script unless it exits
# with expected_status; out and err are set to what it printed.
function(run expected_status)
  execute_process(COMMAND "${TOOL}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "pqc-vectors ${ARGN}: exit status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# gen_and_check(count alg...) writes count records for each algorithm with gen, into
# WORK_DIR/<alg>.rsp, and checks all the files in one run, which must pass every record.
function(gen_and_check count)
  set(files)
  foreach(alg ${ARGN})
    run(0 gen ${alg} ${count})
    file(WRITE "${WORK_DIR}/${alg}.rsp" "${out}")
    list(APPEND files "${WORK_DIR}/${alg}.rsp")
  endforeach()
  run(0 check ${files})
  list(LENGTH ARGN algs)
  math(EXPR total "${count} * ${algs}")
  if(NOT out MATCHES "^${total} passed, 0 failed\n$")
    message(FATAL_ERROR "check of gen output printed:\n${out}")
  endif()
endfunction()

# write_tampered(source field target) copies the record file source to target with the last
# hex digit of the first `field = ...` value changed.
function(write_tampered source field target)
  file(READ "${source}" text)
  string(REGEX MATCH "${field} = [0-9a-f]*" value "${text}")
  string(REGEX REPLACE "(.)$" "" head "${value}")
  string(REGEX MATCH ".$" last "${value}")
  if(last STREQUAL "0")
    set(last 1)
  else()
    set(last 0)
  endif()
  string(REPLACE "${value}" "${head}${last}" text "${text}")
  file(WRITE "${target}" "${text}")
endfunction()
