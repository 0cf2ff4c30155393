# A binary is built hardened: relocations read-only and bound at load time,
# the stack protector, and fortified C library calls where it makes any that
# can be fortified. Control-flow protection, where the compiler offers it
# (CF_PROTECTION), is checked on the library's own objects: the linker keeps
# the IBT and SHSTK notes only when every input has them, and the C
# runtime's start files of this system have none.
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND readelf -W -d -l -n --dyn-syms ${binary}
                  OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
  set(problems "")
  if(NOT elf MATCHES "GNU_RELRO")
    list(APPEND problems "no RELRO segment")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT elf MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
    list(APPEND problems "not bound at load time")
  endif()
  if(NOT elf MATCHES "__stack_chk_fail")
    list(APPEND problems "no stack protector")
  endif()
  # Fortified, or none of the calls that could be.
  if(NOT elf MATCHES "__[a-z_]+_chk@")
    if(elf MATCHES " (memcpy|memmove|memset|strcpy|strncpy|strcat|snprintf|sprintf|vsnprintf|read|readlink|fgets|realpath)@")
      list(APPEND problems "unfortified C library calls: ${CMAKE_MATCH_1}")
    endif()
  endif()
  if(problems)
    message(FATAL_ERROR "${binary}: ${problems}")
  endif()
  message(STATUS "${binary}: hardened")
endforeach()
if(NOT CF_PROTECTION)
  message(STATUS "control-flow protection: not offered by the compiler for this target")
  return()
endif()
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND readelf -W -n ${object} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "x86 feature: IBT, SHSTK")
    message(FATAL_ERROR "${object}: no IBT and SHSTK notes")
  endif()
endforeach()
