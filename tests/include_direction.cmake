# The session drives the stages: no file of a stage, of the decoder or of
# the message channel includes a session header. Run with
# -DSOURCE_DIR=<source tree>; fails naming every include that points up.
set(below_session base report stream modes input analysis envelope vq decoder)
set(upward "")
foreach(dir ${below_session})
  file(GLOB files ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^#include \"session/")
    foreach(line ${lines})
      file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
      list(APPEND upward "${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "Includes from below the session up into it:\n  ${text}")
endif()
