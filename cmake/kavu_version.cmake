# KAVU_VERSION: `git describe --always --dirty` of the source tree, or
# "unknown" outside a git checkout (or without git). Set KAVU_VERSION on the
# command line to pin it.
if(NOT DEFINED KAVU_VERSION OR KAVU_VERSION STREQUAL "")
  set(KAVU_VERSION "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} describe --always --dirty
      WORKING_DIRECTORY ${KAVU_ROOT}
      OUTPUT_VARIABLE kavu_git_describe
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE kavu_git_result)
    if(kavu_git_result EQUAL 0 AND NOT kavu_git_describe STREQUAL "")
      set(KAVU_VERSION "${kavu_git_describe}")
      # A new commit or checkout reconfigures, so the version follows it.
      execute_process(
        COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
        WORKING_DIRECTORY ${KAVU_ROOT}
        OUTPUT_VARIABLE kavu_git_dir
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
      foreach(file HEAD index)
        if(EXISTS ${kavu_git_dir}/${file})
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kavu_git_dir}/${file})
        endif()
      endforeach()
    endif()
  endif()
endif()
# It ends up inside a C string literal: keep it to harmless characters.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" KAVU_VERSION "${KAVU_VERSION}")
