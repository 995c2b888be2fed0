# Installation: libraries with the codebook databases, headers,
# tools, man pages, a pkg-config file and a CMake package (find_package(vqf)).
include(CMakePackageConfigHelpers)

set_target_properties(vqfenc_shared PROPERTIES EXPORT_NAME vqfenc)
set_target_properties(vqfenc_static PROPERTIES EXPORT_NAME vqfenc_static)
install(TARGETS vqfenc_shared vqfenc_static EXPORT vqfTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vqfenc_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The first released database beside the libraries, where the exported
# functions read it; the others in the data directory.
install(FILES ${VQF_CODEBOOK} DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(database ${VQF_PLACED_CODEBOOKS})
  if(NOT database STREQUAL VQF_CODEBOOK)
    install(FILES ${database} DESTINATION ${CMAKE_INSTALL_DATADIR}/vqf)
  endif()
endforeach()
foreach(database ${VQF_RELEASED_CODEBOOKS})
  install(FILES ${database}.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
endforeach()
install(FILES include/vqf/vqfenc.h include/vqf/vqfencoder.h include/vqf/vqfversion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vqf)
install(TARGETS vqftrain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/vqfenc.1 man/vqfdec.1 man/vqfinfo.1 man/vqftrain.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

configure_file(cmake/vqfenc.pc.in ${CMAKE_BINARY_DIR}/vqfenc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vqfenc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(VQF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vqf)
install(EXPORT vqfTargets NAMESPACE vqf:: DESTINATION ${VQF_CMAKE_DIR})
configure_package_config_file(cmake/vqfConfig.cmake.in ${CMAKE_BINARY_DIR}/vqfConfig.cmake
  INSTALL_DESTINATION ${VQF_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vqfConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vqfConfig.cmake ${CMAKE_BINARY_DIR}/vqfConfigVersion.cmake
  DESTINATION ${VQF_CMAKE_DIR})
