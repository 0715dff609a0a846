# VEXAL_SANITIZE=ON instruments everything this project compiles with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any undefined-behaviour
# finding is fatal (no recovery), so a run cannot pass with a report in it.
#
# The interpreter that loads such a module is not instrumented: the ASan
# runtime has to be preloaded into it (see `bash run.sh sanitize`).

option(VEXAL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(VEXAL_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VEXAL_SANITIZE needs GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(VEXAL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${VEXAL_SANITIZE_FLAGS} -fno-omit-frame-pointer -g)
  add_link_options(${VEXAL_SANITIZE_FLAGS})
  message(STATUS "Sanitizers: address, undefined")
endif()
