# Prints one line with an image's flash and RAM use.
#   cmake -DNM=<nm> -DELF=<image.elf> -DNAME=<name> -P kavu_size_report.cmake
# Flash: everything stored, boot block included (_rom_start_addr to _end_fw).
# RAM: what is taken before the heap (_sram to _sheap: stack, data, bss).
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "size report: cannot read the symbols of ${ELF}")
endif()

function(symbol_value name out)
  if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "size report: symbol ${name} missing in ${ELF}: is it linked with rp2040.ld?")
  endif()
  math(EXPR value "0x${CMAKE_MATCH_1}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

symbol_value(_rom_start_addr rom_start)
symbol_value(_rom_length rom_length)
symbol_value(_end_fw end_fw)
symbol_value(_sram ram_start)
symbol_value(_ram_length ram_length)
symbol_value(_sheap heap_start)

math(EXPR flash_used "${end_fw} - ${rom_start}")
math(EXPR ram_used "${heap_start} - ${ram_start}")

# Share in percent with two decimals, integer arithmetic only.
function(percent part whole out)
  math(EXPR hundredths "(${part} * 10000 + ${whole} / 2) / ${whole}")
  math(EXPR units "${hundredths} / 100")
  math(EXPR fraction "${hundredths} % 100")
  if(fraction LESS 10)
    set(fraction "0${fraction}")
  endif()
  set(${out} "${units}.${fraction}" PARENT_SCOPE)
endfunction()

percent(${flash_used} ${rom_length} flash_share)
percent(${ram_used} ${ram_length} ram_share)
math(EXPR flash_kib "${rom_length} / 1048576")
math(EXPR ram_kib "${ram_length} / 1024")
message("${NAME}: flash ${flash_used} B (${flash_share} % of ${flash_kib} MiB), "
        "RAM ${ram_used} B (${ram_share} % of ${ram_kib} KiB)")
