# cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... -P build_info.cmake
# Writes the build's version and commit; the file is rewritten only when they
# change, so an unchanged checkout relinks nothing.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "#include \"metrics/build_info.hpp\"\n\nnamespace hub::metrics {\n\nconst std::string_view buildVersion = \"${VERSION}\";\nconst std::string_view buildCommit = \"${commit}\";\n\n} // namespace hub::metrics\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
