# SIMD code lives in files of its own, named for the instruction set
# (NAME_sse2.cpp, NAME_avx.cpp, NAME_avx2.cpp, NAME_avx512.cpp, or a header
# sse2_NAME.h or avx2_NAME.h that such files share) beside the plain file whose portable code it
# matches; the plain files hold no intrinsics or target attributes, and
# the library chooses kernels only through Simd(), never by asking the
# processor itself (the search path of the reference draws reads
# ProcessorSimd().sse2 on purpose: a choice of search, not of kernels). Run with -DSOURCE_DIR=<source tree>; fails naming
# every file that breaks this.
cmake_minimum_required(VERSION 3.16)
set(not_library tests bench build)
file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*/*.h ${SOURCE_DIR}/*/*.cpp)
set(problems "")
foreach(source ${sources})
  string(REGEX REPLACE "/.*" "" folder ${source})
  if(folder IN_LIST not_library OR folder MATCHES "^build")
    continue()
  endif()
  set(simd_file FALSE)
  # base/cpu_features.h defines the target attributes' macros.
  if(source MATCHES "^base/cpu_features\\." OR source MATCHES "_(sse2|avx|avx2|avx512)\\.cpp$" OR source MATCHES "/(sse2|avx2)_[a-z_]+\\.h$")
    set(simd_file TRUE)
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} intrinsics REGEX "(_mm(256|512)?_[a-z0-9_]+|[a-z]mmintrin\\.h|target\\(\")")
  if(intrinsics AND NOT simd_file)
    list(GET intrinsics 0 first)
    list(APPEND problems "${source}: SIMD code in a plain file: ${first}")
  endif()
  if(NOT source MATCHES "^base/cpu_features\\.")
    file(STRINGS ${SOURCE_DIR}/${source} probes REGEX "(__builtin_cpu_supports|__get_cpuid|ProcessorSimd\\(\\)\\.(avx2|fma|avx512))")
    if(probes)
      list(GET probes 0 first)
      list(APPEND problems "${source}: a kernel chosen outside Simd(): ${first}")
    endif()
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
