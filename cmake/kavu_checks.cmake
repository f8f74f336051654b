# Fails the configure step early, saying what is missing and how to get it,
# when a part of the toolchain the firmware needs is not installed.
set(kavu_setup_hint "Run ./kavu setup, or install by hand (Debian 12): apt-get install")

execute_process(
  COMMAND ${CMAKE_C_COMPILER} ${KAVU_CPU_FLAGS_LIST} -print-file-name=nano.specs
  OUTPUT_VARIABLE kavu_nano_specs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${kavu_nano_specs}" OR NOT EXISTS "${kavu_nano_specs}")
  message(FATAL_ERROR
    "newlib's nano configuration (nano.specs) not found for ${CMAKE_C_COMPILER}.\n"
    "${kavu_setup_hint} libnewlib-arm-none-eabi")
endif()

include(CheckIncludeFileCXX)
set(CMAKE_REQUIRED_FLAGS "--specs=nano.specs")
check_include_file_cxx(cstdint KAVU_HAVE_CXX_HEADERS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT KAVU_HAVE_CXX_HEADERS)
  unset(KAVU_HAVE_CXX_HEADERS CACHE)
  message(FATAL_ERROR
    "the C++ headers for arm-none-eabi (<cstdint>) are missing.\n"
    "${kavu_setup_hint} libstdc++-arm-none-eabi-newlib")
endif()

# The boot block sealer and the UF2 writer run on the build machine.
find_program(KAVU_HOST_CXX NAMES c++ g++ clang++)
if(NOT KAVU_HOST_CXX)
  message(FATAL_ERROR
    "no C++ compiler for the build machine (c++, g++) found: the build's own tools need one.\n"
    "${kavu_setup_hint} g++")
endif()
