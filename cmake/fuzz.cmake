# libFuzzer targets (clang only), each over its own copy of the code under
# test built with coverage feedback, so the libraries and tools of the same
# build stay uninstrumented:
#   vqfdec_fuzz       any bytes as a VQF file, through the whole decoder interface
#   codebook_fuzz     any bytes as the codebook database, on the encoder's and the decoder's side
#   audio_input_fuzz  any bytes as vqfenc's input file (WAV, FLAC, ...)
# The seeds are in tests/fuzz/corpus/<target>; scripts/fuzz.sh builds and runs them.
option(VQF_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(VQF_BUILD_FUZZ)
  add_library(vqffuzzcore OBJECT ${VQF_CORE_SOURCES} ${VQF_DECODER_SOURCES} session/exports.cpp
    tools/audio_source.cpp tools/input_bytes.cpp tools/resampler.cpp tools/wav_file.cpp tools/output_file.cpp
    tools/signal_cleanup.cpp)
  target_include_directories(vqffuzzcore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(vqffuzzcore PRIVATE -fsanitize=fuzzer-no-link)
  target_link_libraries(vqffuzzcore PUBLIC PkgConfig::SNDFILE PkgConfig::SOXR ${CMAKE_DL_LIBS})
  foreach(target vqfdec_fuzz codebook_fuzz audio_input_fuzz)
    add_executable(${target} tests/fuzz/${target}.cpp $<TARGET_OBJECTS:vqffuzzcore>)
    target_link_libraries(${target} PRIVATE vqffuzzcore)
    target_compile_definitions(${target} PRIVATE VQF_FUZZ_CODEBOOK="${VQF_CODEBOOK}")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(${target} codebook_database)
  endforeach()
endif()
