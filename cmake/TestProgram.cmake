# Test programs compile many files that each include GoogleTest and the same standard
# headers: those are precompiled once per program (when it has enough files to pay for
# it), and the test code is optimised at -O1 (the code under test keeps its own flags in
# its libraries). A file compiled with other target options (-m...) sets
# SKIP_PRECOMPILE_HEADERS.
function(ravlin_test_program target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 4)
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <algorithm> <cmath> <cstdint> <cstring> <functional> <map> <memory>
      <optional> <random> <set> <string> <string_view> <utility> <vector>)
  endif()
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()
