# The decoder library libvqfdec (shared and static, over the decoding side
# in vqfdeccore and the shared stages in vqfcore), its command-line tools
# and the measuring program of bench/measure_quality.sh.
set(VQF_DECODER_OBJECTS $<TARGET_OBJECTS:vqfdeccore> $<TARGET_OBJECTS:vqfcore>)

add_library(vqfdec_shared SHARED ${VQF_DECODER_OBJECTS})
set_target_properties(vqfdec_shared PROPERTIES OUTPUT_NAME vqfdec
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/decoder/vqfdec.map)
target_link_libraries(vqfdec_shared PRIVATE ${CMAKE_DL_LIBS})
# Only the C functions are exported; the encoder's stages that the decoder
# does not reach are dropped.
target_link_options(vqfdec_shared PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/decoder/vqfdec.map ${VQF_NO_UNDEFINED} -Wl,--gc-sections)
target_include_directories(vqfdec_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_dependencies(vqfdec_shared codebook_database)

add_library(vqfdec_static STATIC ${VQF_DECODER_OBJECTS})
set_target_properties(vqfdec_static PROPERTIES OUTPUT_NAME vqfdec)
target_link_libraries(vqfdec_static PUBLIC ${VQF_STATIC_LINK_LIBS})
target_include_directories(vqfdec_static PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

foreach(tool vqfdec vqfinfo)
  add_executable(${tool}_cli tools/${tool}.cpp)
  set_target_properties(${tool}_cli PROPERTIES OUTPUT_NAME ${tool}
    BUILD_RPATH ${VQF_OUTPUT_DIR} INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  target_link_libraries(${tool}_cli PRIVATE vqfdec_shared)
endforeach()
target_link_libraries(vqfdec_cli PRIVATE vqftools)
target_link_libraries(vqfinfo_cli PRIVATE vqftools)
target_link_options(vqfdec_cli PRIVATE -Wl,--gc-sections)
target_link_options(vqfinfo_cli PRIVATE -Wl,--gc-sections)

add_executable(vqf-measure tools/vqf_measure.cpp)
target_link_libraries(vqf-measure PRIVATE vqftools PkgConfig::SNDFILE)

# Installed beside the encoder: the same CMake package (vqf::vqfdec,
# vqf::vqfdec_static) and a pkg-config file of its own.
set_target_properties(vqfdec_shared PROPERTIES EXPORT_NAME vqfdec)
set_target_properties(vqfdec_static PROPERTIES EXPORT_NAME vqfdec_static)
install(TARGETS vqfdec_shared vqfdec_static EXPORT vqfTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vqfdec_cli vqfinfo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/vqf/vqfdec.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vqf)
configure_file(cmake/vqfdec.pc.in ${CMAKE_BINARY_DIR}/vqfdec.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vqfdec.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
