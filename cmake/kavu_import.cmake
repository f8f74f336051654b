# Brings KAVU into an application's own CMake project. Copy this file into
# the application's folder (./kavu new does) and include it before project():
#
#   cmake_minimum_required(VERSION 3.25)
#   include(kavu_import.cmake)
#   project(blink C CXX ASM)
#   kavu_add_app(blink main.cpp)
#
# KAVU is found at KAVU_PATH: given on the command line (-DKAVU_PATH=DIR), or
# in the environment, or the folder named below when ./kavu new wrote it.
set(KAVU_DEFAULT_PATH "")

if(NOT KAVU_PATH)
  if(DEFINED ENV{KAVU_PATH})
    set(KAVU_PATH $ENV{KAVU_PATH})
  else()
    set(KAVU_PATH ${KAVU_DEFAULT_PATH})
  endif()
endif()
get_filename_component(KAVU_PATH "${KAVU_PATH}" REALPATH BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT EXISTS ${KAVU_PATH}/cmake/kavu_app.cmake)
  message(FATAL_ERROR
    "KAVU not found at '${KAVU_PATH}': give its folder with -DKAVU_PATH=DIR or the "
    "environment variable KAVU_PATH (the folder holding the kavu script)")
endif()
set(KAVU_PATH ${KAVU_PATH} CACHE PATH "KAVU's source folder")

if(NOT CMAKE_TOOLCHAIN_FILE)
  set(CMAKE_TOOLCHAIN_FILE ${KAVU_PATH}/cmake/arm-none-eabi.cmake CACHE FILEPATH "cross toolchain")
endif()
include(${KAVU_PATH}/cmake/kavu_app.cmake)
