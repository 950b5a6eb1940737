# Dependencies prepared by scripts/deps.sh in a cache outside the work tree.
if(NOT RAVLIN_DEPS_DIR)
  if(DEFINED ENV{RAVLIN_DEPS_DIR})
    set(RAVLIN_DEPS_DIR $ENV{RAVLIN_DEPS_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(RAVLIN_DEPS_DIR $ENV{XDG_CACHE_HOME}/ravlin-deps)
  else()
    set(RAVLIN_DEPS_DIR $ENV{HOME}/.cache/ravlin-deps)
  endif()
endif()
set(RAVLIN_WHISPER_SRC ${RAVLIN_DEPS_DIR}/whisper.cpp-1.9.1)
set(RAVLIN_WHISPER_BUILD ${RAVLIN_DEPS_DIR}/whisper.cpp-build)
if(NOT EXISTS ${RAVLIN_WHISPER_BUILD}/.built)
  message(FATAL_ERROR "dependencies missing in ${RAVLIN_DEPS_DIR}: run scripts/deps.sh first")
endif()

# Where the ggml libraries come from; the fuzz build makes its own (fuzz/Ggml.cmake).
set(RAVLIN_GGML_BUILD ${RAVLIN_WHISPER_BUILD})
if(RAVLIN_FUZZ)
  include(${CMAKE_SOURCE_DIR}/fuzz/Ggml.cmake)
endif()

find_package(Threads REQUIRED)

# ggml, static, CPU backend only. Public headers only: ggml/include.
add_library(ggml_base STATIC IMPORTED GLOBAL)
set_target_properties(ggml_base PROPERTIES IMPORTED_LOCATION ${RAVLIN_GGML_BUILD}/ggml/src/libggml-base.a)
add_library(ggml_cpu STATIC IMPORTED GLOBAL)
set_target_properties(ggml_cpu PROPERTIES IMPORTED_LOCATION ${RAVLIN_GGML_BUILD}/ggml/src/libggml-cpu.a)
add_library(ggml_reg STATIC IMPORTED GLOBAL)
set_target_properties(ggml_reg PROPERTIES IMPORTED_LOCATION ${RAVLIN_GGML_BUILD}/ggml/src/libggml.a)
add_library(ggml INTERFACE)
target_include_directories(ggml SYSTEM INTERFACE ${RAVLIN_WHISPER_SRC}/ggml/include)
target_link_libraries(ggml INTERFACE ggml_reg ggml_cpu ggml_base Threads::Threads m ${CMAKE_DL_LIBS})
# ggml runs its own thread pool; the engine's loops only ask for vectorisation.
target_compile_options(ggml INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-fopenmp-simd>)
add_library(ggml::ggml ALIAS ggml)

# dr_wav's decoder as carried by the bundle's miniaudio header (device I/O compiled out).
add_library(miniaudio_headers INTERFACE)
target_include_directories(miniaudio_headers SYSTEM INTERFACE ${RAVLIN_DEPS_DIR}/include)

# whisper.cpp's own command-line program, shipped as `whisper`.
set(RAVLIN_WHISPER_CLI ${RAVLIN_WHISPER_BUILD}/bin/whisper-cli)

find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
# SLEEF: test oracle of the Cohere v2 elementary functions (public header only).
if(NOT RAVLIN_DEMO_ONLY)
  pkg_check_modules(SLEEF REQUIRED IMPORTED_TARGET sleef)
endif()

# OpenBLAS for host-side matrix products (runtime/blas.h): the single-threaded
# build (Debian libopenblas-serial-dev), linked statically, so no BLAS thread
# pool or per-thread buffers come with a program. Its calls share one buffer
# pool without a lock: the wrapper takes turns.
set(RAVLIN_OPENBLAS_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
find_library(RAVLIN_OPENBLAS_LIB NAMES libopenblas.a PATHS ${RAVLIN_OPENBLAS_DIR} NO_DEFAULT_PATH REQUIRED)
find_path(RAVLIN_OPENBLAS_INCLUDE cblas.h PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial
          NO_DEFAULT_PATH REQUIRED)
add_library(openblas_serial INTERFACE)
target_include_directories(openblas_serial SYSTEM INTERFACE ${RAVLIN_OPENBLAS_INCLUDE})
target_link_libraries(openblas_serial INTERFACE ${RAVLIN_OPENBLAS_LIB} m)
