# Runs the pqc-vectors command line as a user would: records written by gen pass check at every
# level, a tampered record fails with exit status 1, and bad usage exits with status 2.
# Arguments: -DTOOL=<pqc-vectors> -DWORK_DIR=<scratch directory>

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run expected_status)
  execute_process(COMMAND "${TOOL}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "pqc-vectors ${ARGN}: exit status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

set(files)
foreach(alg ML-KEM-512 ML-KEM-768 ML-KEM-1024)
  run(0 gen ${alg} 4)
  file(WRITE "${WORK_DIR}/${alg}.rsp" "${out}")
  list(APPEND files "${WORK_DIR}/${alg}.rsp")
endforeach()
run(0 check ${files})
if(NOT out MATCHES "^12 passed, 0 failed\n$")
  message(FATAL_ERROR "check of gen output printed:\n${out}")
endif()

# Change the last hex digit of the first record's ss.
file(READ "${WORK_DIR}/ML-KEM-768.rsp" text)
string(REGEX MATCH "ss = [0-9a-f]*" ss "${text}")
string(REGEX REPLACE "(.)$" "" ss_head "${ss}")
string(REGEX MATCH ".$" last "${ss}")
if(last STREQUAL "0")
  set(last 1)
else()
  set(last 0)
endif()
string(REPLACE "${ss}" "${ss_head}${last}" text "${text}")
file(WRITE "${WORK_DIR}/tampered.rsp" "${text}")
run(1 check "${WORK_DIR}/tampered.rsp")
if(NOT out MATCHES "ML-KEM-768 kem count 0: [^\n]*\n3 passed, 1 failed\n$")
  message(FATAL_ERROR "check of a tampered record printed:\n${out}")
endif()

# A missing or empty file is a failure, not a silent pass.
file(WRITE "${WORK_DIR}/empty.rsp" "# nothing here\n")
run(1 check "${WORK_DIR}/empty.rsp" "${WORK_DIR}/absent.rsp")
if(NOT out MATCHES "0 passed, 2 failed\n$")
  message(FATAL_ERROR "check of empty and absent files printed:\n${out}")
endif()

run(2)
run(2 check)
run(2 frob)
run(2 gen ML-KEM-768)
run(2 gen ML-KEM-768 0)
run(2 gen ML-KEM-768 3x)
run(2 gen ML-KEM-999 1)
if(NOT err MATCHES "usage: pqc-vectors")
  message(FATAL_ERROR "bad usage printed no usage text:\n${err}")
endif()
