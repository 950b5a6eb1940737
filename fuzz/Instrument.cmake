# The whole build instrumented for the fuzz harnesses (RAVLIN_FUZZ): coverage for
# libFuzzer, AddressSanitizer (with leak checks) and UndefinedBehaviorSanitizer, every
# report fatal. Needs clang; `make fuzz` configures it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "RAVLIN_FUZZ needs clang (make fuzz configures it)")
endif()
# (clang 14 cannot emit the function-type check in coroutines, so that one check is off.)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# clang 14 with libstdc++ 12 has no std::source_location, which the kit's log takes.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/compat/source_location.h>")
