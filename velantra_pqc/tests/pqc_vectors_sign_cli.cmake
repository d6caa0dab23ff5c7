# Runs pqc-vectors gen for the signature families as a user would: the records it writes
# pass check (sig records, and verify records for Falcon), and a record whose signature was
# changed fails with exit status 1.
# Arguments: -DTOOL=<pqc-vectors> -DWORK_DIR=<scratch directory>

include(${CMAKE_CURRENT_LIST_DIR}/pqc_vectors_common.cmake)

# SLH-DSA-SHAKE-256s is left out: one signature takes seconds, more under the sanitizers.
# Falcon writes verify records (its signatures are randomised), which check the same way.
gen_and_check(2 ML-DSA-44 ML-DSA-65 ML-DSA-87 SLH-DSA-SHAKE-128f Falcon-512 Falcon-1024)

# Change the last hex digit of the first record's signature.
write_tampered("${WORK_DIR}/ML-DSA-65.rsp" sig "${WORK_DIR}/tampered.rsp")
run(1 check "${WORK_DIR}/tampered.rsp")
if(NOT out MATCHES "ML-DSA-65 sig count 0: [^\n]*\n1 passed, 1 failed\n$")
  message(FATAL_ERROR "check of a tampered record printed:\n${out}")
endif()
