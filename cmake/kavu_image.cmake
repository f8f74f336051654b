# kavu_add_image(name [WITHOUT_START_SYNC] [CONSOLE uart|usb|usb_uart] source...):
# one firmware image made of the given sources, the system (the objects of
# kavu_system_whole, and what the image reaches of the archive kavu_system),
# the console (UART0, the USB serial port, or both; default KAVU_CONSOLE), the
# start synchronisation unless WITHOUT_START_SYNC (then main starts at once)
# and the boot block. Products in
# KAVU_IMAGE_DIR: <name>.elf, .bin, .uf2, .hex (Intel HEX), .dis (disassembly
# with source lines) and .map, then a size line.
# Called from the source tree's own CMakeLists.txt or, through kavu_add_app(),
# from an application's project, so each path is worked out here.

function(kavu_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 image "WITHOUT_START_SYNC" "CONSOLE" "")
  if(NOT image_CONSOLE)
    set(image_CONSOLE ${KAVU_CONSOLE})
  endif()
  if(NOT image_CONSOLE MATCHES "^(uart|usb|usb_uart)$")
    message(FATAL_ERROR "kavu_add_image(${name}): CONSOLE ${image_CONSOLE} is not one of uart, usb, usb_uart")
  endif()
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR} DIRECTORY)
  set(KAVU_LDSCRIPT ${root}/cpu/rpx0xx/ldscripts/rp2040.ld)
  set(KAVU_IMAGE_DIR ${CMAKE_BINARY_DIR})
  set(KAVU_BIN2UF2 ${CMAKE_BINARY_DIR}/host-tools/bin2uf2)
  set(KAVU_FLASH_BASE 0x10000000)
  if(NOT image_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kavu_add_image(${name}): no sources given")
  endif()
  add_executable(${name} ${image_UNPARSED_ARGUMENTS})
  if(NOT image_WITHOUT_START_SYNC)
    target_link_libraries(${name} PRIVATE kavu_start_sync)
  endif()
  # the language levels of the system's own sources (an application's
  # project has defaults of its own)
  set_target_properties(${name} PROPERTIES
    C_STANDARD 17 C_EXTENSIONS ON
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${KAVU_IMAGE_DIR}
    LINK_DEPENDS ${KAVU_LDSCRIPT})
  target_link_libraries(${name} PRIVATE kavu_firmware_options kavu_system_whole kavu_console_${image_CONSOLE} kavu_system
                        boot2_w25q080_padded_checksummed)
  if(KAVU_RELEASE)
    target_link_libraries(${name} PRIVATE kavu_app_quiet) # no stack report
  endif()
  target_link_options(${name} PRIVATE
    --specs=nano.specs -nostartfiles
    -Wl,--gc-sections
    -T${KAVU_LDSCRIPT}
    -Wl,-Map=${KAVU_IMAGE_DIR}/${name}.map)

  set(elf $<TARGET_FILE:${name}>)
  set(bin ${KAVU_IMAGE_DIR}/${name}.bin)
  set(uf2 ${KAVU_IMAGE_DIR}/${name}.uf2)
  set(hex ${KAVU_IMAGE_DIR}/${name}.hex)
  set(dis ${KAVU_IMAGE_DIR}/${name}.dis)
  # objdump's view of the sources for the listing, made once here: the
  # images are linked, and their listings written, in parallel
  set(view ${CMAKE_BINARY_DIR}/source-view)
  if(NOT EXISTS ${view}/build/fw)
    file(MAKE_DIRECTORY ${view}/build)
    file(CREATE_LINK ${root} ${view}/build/fw SYMBOLIC)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${bin}
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${hex}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DELF=${elf} -DOUT=${dis} -DSRC=${root}
            -DVIEW=${view}
            -P ${root}/cmake/kavu_disassemble.cmake
    COMMAND ${KAVU_BIN2UF2} ${bin} ${KAVU_FLASH_BASE} ${uf2}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DELF=${elf} -DNAME=${name}
            -P ${root}/cmake/kavu_size_report.cmake
    BYPRODUCTS ${bin} ${uf2} ${hex} ${dis} ${KAVU_IMAGE_DIR}/${name}.map
    VERBATIM)
  add_dependencies(${name} kavu_host_tools)
  set_property(GLOBAL APPEND PROPERTY KAVU_IMAGES ${name})
endfunction()

# Target `size`: the size line of every image, built or not just now. Also
# writes images.txt, the names of all images (./kavu run NAME checks it).
function(kavu_add_size_target)
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR} DIRECTORY)
  set(KAVU_IMAGE_DIR ${CMAKE_BINARY_DIR})
  get_property(images GLOBAL PROPERTY KAVU_IMAGES)
  list(JOIN images "\n" image_lines)
  file(WRITE ${KAVU_IMAGE_DIR}/images.txt "${image_lines}\n")
  set(commands)
  foreach(name IN LISTS images)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM}
         -DELF=$<TARGET_FILE:${name}> -DNAME=${name}
         -P ${root}/cmake/kavu_size_report.cmake)
  endforeach()
  add_custom_target(size ${commands} DEPENDS ${images} VERBATIM)
endfunction()
