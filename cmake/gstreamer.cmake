# gst-plugin-vqf, the GStreamer plugin (type finder, demuxer, decoder,
# encoder), when GStreamer's development files are there. It links the
# shared libraries, so that they find the codebook database beside
# themselves.
pkg_check_modules(GST IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0 gstreamer-audio-1.0 gstreamer-tag-1.0)
if(NOT GST_FOUND)
  message(STATUS "GStreamer development files not found: gst-plugin-vqf is not built")
  return()
endif()

# Under the install prefix, where GStreamer keeps its plugins below its own
# prefix (so a /usr install lands in GStreamer's plugin directory), unless
# another directory is given.
pkg_get_variable(GST_PLUGINS_DIR gstreamer-1.0 pluginsdir)
pkg_get_variable(GST_PREFIX gstreamer-1.0 prefix)
file(RELATIVE_PATH VQF_GST_DEFAULT_PLUGIN_DIR ${GST_PREFIX} ${GST_PLUGINS_DIR})
set(VQF_GST_PLUGIN_DIR ${VQF_GST_DEFAULT_PLUGIN_DIR} CACHE STRING
  "Directory the GStreamer plugin is installed into (relative: under the install prefix)")

file(GLOB VQF_GST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plugin/*.cpp)
add_library(gstvqf MODULE ${VQF_GST_SOURCES})
target_include_directories(gstvqf PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(gstvqf PRIVATE VQF_PLUGIN_VERSION="${PROJECT_VERSION}")
target_link_libraries(gstvqf PRIVATE vqfdec_shared vqfenc_shared PkgConfig::GST)
# The plugin directory of the build tree, which GST_PLUGIN_PATH names.
set(VQF_GST_BUILD_DIR ${CMAKE_BINARY_DIR}/gstreamer-1.0)
if(IS_ABSOLUTE ${VQF_GST_PLUGIN_DIR})
  set(VQF_GST_RPATH ${CMAKE_INSTALL_FULL_LIBDIR})
else()
  file(RELATIVE_PATH VQF_GST_TO_LIBDIR /prefix/${VQF_GST_PLUGIN_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(VQF_GST_RPATH "$ORIGIN/${VQF_GST_TO_LIBDIR}")
endif()
set_target_properties(gstvqf PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VQF_GST_BUILD_DIR}
  BUILD_RPATH ${VQF_OUTPUT_DIR} INSTALL_RPATH ${VQF_GST_RPATH})
install(TARGETS gstvqf LIBRARY DESTINATION ${VQF_GST_PLUGIN_DIR})
