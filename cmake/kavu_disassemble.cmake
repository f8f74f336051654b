# Writes the disassembly listing of an image, its source lines beside the
# instructions.
#   cmake -DOBJDUMP=<objdump> -DELF=<image.elf> -DOUT=<image.dis> -DSRC=<source root>
#         -DVIEW=<scratch folder> -P kavu_disassemble.cmake
# The debug information names sources relative to the source root, in a
# compilation folder called build/fw: objdump, run in VIEW where build/fw
# links to the source root, finds them there.
# kavu_add_image makes the view when the build is configured; it is made here
# only if it went missing since. The listings of several images are written
# at once, so another one may make it first: that is fine.
if(NOT EXISTS ${VIEW}/build/fw)
  file(MAKE_DIRECTORY ${VIEW}/build)
  file(CREATE_LINK ${SRC} ${VIEW}/build/fw RESULT made SYMBOLIC)
  if(NOT EXISTS ${VIEW}/build/fw)
    message(FATAL_ERROR "cannot make ${VIEW}/build/fw, the link to the sources the listing needs: ${made}")
  endif()
endif()
execute_process(
  COMMAND ${OBJDUMP} --disassemble --source --line-numbers --demangle --wide ${ELF}
  WORKING_DIRECTORY ${VIEW}
  OUTPUT_FILE ${OUT}
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "disassembly of ${ELF} failed: ${errors}")
endif()
