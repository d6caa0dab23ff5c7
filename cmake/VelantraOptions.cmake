# Compiler flags shared by every target of the project.

add_library(velantra_warnings INTERFACE)
target_compile_options(velantra_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VELANTRA_WERROR)
  target_compile_options(velantra_warnings INTERFACE -Werror)
endif()

if(VELANTRA_SANITIZE)
  set(_velantra_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_velantra_san})
  add_link_options(${_velantra_san})
  # Plain -O0 makes the post-quantum code too slow to test under the sanitizers; -O1 keeps
  # the stack traces readable.
  add_compile_options(-O1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # At -O1 with the sanitizers, GCC 12 pairs the allocation of an Asio coroutine frame with
    # the frame's own operator delete and warns that they do not match; they do (Asio gives
    # the frame both operators). The warning is wrong for every coroutine, so it is off here.
    add_compile_options(-Wno-mismatched-new-delete)
  endif()
endif()

if(VELANTRA_TSAN)
  if(VELANTRA_SANITIZE OR VELANTRA_FUZZ)
    message(FATAL_ERROR "VELANTRA_TSAN cannot be combined with VELANTRA_SANITIZE or VELANTRA_FUZZ")
  endif()
  set(_velantra_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_velantra_tsan} -O1 -g)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that it does not model std::atomic_thread_fence, which Asio uses inside its
    # own queues; a race that only a fence orders would be reported, never hidden. At -O1 it
    # also misreads every Asio coroutine frame's operators, as under the other sanitizers.
    add_compile_options(-Wno-tsan -Wno-mismatched-new-delete)
  endif()
  add_link_options(${_velantra_tsan})
endif()

if(VELANTRA_CT_CHECK)
  # The hooks of velantra_pqc/ct_check.hpp become valgrind client requests; the checks
  # themselves (label "ct") run under memcheck.
  include(CheckIncludeFileCXX)
  check_include_file_cxx(valgrind/memcheck.h VELANTRA_HAVE_MEMCHECK_H)
  find_program(VELANTRA_VALGRIND valgrind)
  if(NOT VELANTRA_HAVE_MEMCHECK_H OR NOT VELANTRA_VALGRIND)
    message(FATAL_ERROR "VELANTRA_CT_CHECK needs valgrind and its headers (Debian package valgrind)")
  endif()
  add_compile_definitions(VELANTRA_CT_CHECK)
endif()

if(VELANTRA_FUZZ)
  # Everything carries coverage instrumentation and the sanitizers, so a fuzz target sees into
  # every layer it reaches; the fuzz targets add libFuzzer's own main when they link.
  set(_velantra_fuzz_san -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(-fsanitize=fuzzer-no-link ${_velantra_fuzz_san})
  add_link_options(${_velantra_fuzz_san})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 only offers std::expected when the compiler announces C++20 concepts in
  # full; clang 16 implements them but still reports the older value.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()

# velantra_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...): the include/src layout
# every library uses; include/ is public, src/ private.
function(velantra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE velantra_warnings ${ARG_PRIVATE_LIBS})
endfunction()
