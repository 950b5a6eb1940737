# The fuzz build's own ggml: the pinned sources of the dependency cache built once more
# with clang, AddressSanitizer and coverage, so that ggml's GGUF reader is watched and
# steered like the code that calls it. Sets RAVLIN_GGML_BUILD.
set(RAVLIN_GGML_BUILD ${CMAKE_BINARY_DIR}/ggml-instrumented)
if(NOT EXISTS ${RAVLIN_GGML_BUILD}/.built)
  message(STATUS "Building an instrumented ggml in ${RAVLIN_GGML_BUILD}")
  set(flags "-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer -g")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${RAVLIN_WHISPER_SRC} -B ${RAVLIN_GGML_BUILD} -G Ninja
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_C_FLAGS=${flags} -DCMAKE_CXX_FLAGS=${flags} -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON
      -DGGML_OPENMP=OFF -DGGML_LLAMAFILE=ON -DGGML_CCACHE=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF
      -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/ggml-instrumented.log ERROR_FILE ${CMAKE_BINARY_DIR}/ggml-instrumented.log
    RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${RAVLIN_GGML_BUILD} --target ggml ggml-base ggml-cpu -j 8
      OUTPUT_FILE ${CMAKE_BINARY_DIR}/ggml-instrumented.log ERROR_FILE ${CMAKE_BINARY_DIR}/ggml-instrumented.log
      RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "instrumented ggml failed to build; see ${CMAKE_BINARY_DIR}/ggml-instrumented.log")
  endif()
  file(TOUCH ${RAVLIN_GGML_BUILD}/.built)
endif()
