# Runs the pqc-vectors command line as a user would: records written by gen pass check at every
# level, a tampered record fails with exit status 1, and bad usage exits with status 2.
# Arguments: -DTOOL=<pqc-vectors> -DWORK_DIR=<scratch directory>

include(${CMAKE_CURRENT_LIST_DIR}/pqc_vectors_common.cmake)

gen_and_check(4 ML-KEM-512 ML-KEM-768 ML-KEM-1024)

# Change the last hex digit of the first record's ss.
write_tampered("${WORK_DIR}/ML-KEM-768.rsp" ss "${WORK_DIR}/tampered.rsp")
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
