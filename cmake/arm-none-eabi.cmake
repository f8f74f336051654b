# Cross toolchain for the RP2040's Cortex-M0+: Debian 12's gcc-arm-none-eabi
# with newlib (nano configuration) and libstdc++ for newlib.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(KAVU_ARM_GCC arm-none-eabi-gcc)
if(NOT KAVU_ARM_GCC)
  message(FATAL_ERROR
    "arm-none-eabi-gcc not found: the firmware needs the ARM cross compiler.\n"
    "Install it with ./kavu setup, or by hand: apt-get install gcc-arm-none-eabi "
    "libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib")
endif()
get_filename_component(KAVU_ARM_BIN ${KAVU_ARM_GCC} DIRECTORY)

set(CMAKE_C_COMPILER ${KAVU_ARM_BIN}/arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER ${KAVU_ARM_BIN}/arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER ${KAVU_ARM_BIN}/arm-none-eabi-gcc)
set(CMAKE_OBJCOPY ${KAVU_ARM_BIN}/arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_NM ${KAVU_ARM_BIN}/arm-none-eabi-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KAVU_ARM_BIN}/arm-none-eabi-objdump CACHE FILEPATH "")

# The compiler checks must not try to link: there is no start-up code yet.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(KAVU_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb")
set(CMAKE_C_FLAGS_INIT "${KAVU_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KAVU_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${KAVU_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KAVU_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
