# Runs pqc-vectors gen for the signature families as a user would: the records it writes
# pass check (sig records, and verify records for Falcon), and a record whose signature was
# changed fails with exit status 1.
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
endfunction()

# SLH-DSA-SHAKE-256s is left out: one signature takes seconds, more under the sanitizers.
# Falcon writes verify records (its signatures are randomised), which check the same way.
set(files)
foreach(alg ML-DSA-44 ML-DSA-65 ML-DSA-87 SLH-DSA-SHAKE-128f Falcon-512 Falcon-1024)
  run(0 gen ${alg} 2)
  file(WRITE "${WORK_DIR}/${alg}.rsp" "${out}")
  list(APPEND files "${WORK_DIR}/${alg}.rsp")
endforeach()
run(0 check ${files})
if(NOT out MATCHES "^12 passed, 0 failed\n$")
  message(FATAL_ERROR "check of gen output printed:\n${out}")
endif()

# Change the last hex digit of the first record's signature.
file(READ "${WORK_DIR}/ML-DSA-65.rsp" text)
string(REGEX MATCH "sig = [0-9a-f]*" sig "${text}")
string(REGEX REPLACE "(.)$" "" sig_head "${sig}")
string(REGEX MATCH ".$" last "${sig}")
if(last STREQUAL "0")
  set(last 1)
else()
  set(last 0)
endif()
string(REPLACE "${sig}" "${sig_head}${last}" text "${text}")
file(WRITE "${WORK_DIR}/tampered.rsp" "${text}")
run(1 check "${WORK_DIR}/tampered.rsp")
if(NOT out MATCHES "ML-DSA-65 sig count 0: [^\n]*\n1 passed, 1 failed\n$")
  message(FATAL_ERROR "check of a tampered record printed:\n${out}")
endif()
