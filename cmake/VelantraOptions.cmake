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
