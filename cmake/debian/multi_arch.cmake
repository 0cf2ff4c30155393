# Run by cpack once it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# adds the Multi-Arch field, which CPack does not write, to the control file
# of each package that CPACK_VEXLO_MULTI_ARCH names ("PACKAGE=VALUE"), and
# builds the package again from the same files with dpkg-deb.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb --field ${deb} Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(value "")
  foreach(pair IN LISTS CPACK_VEXLO_MULTI_ARCH)
    if(pair MATCHES "^([^=]+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL package)
      set(value ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(NOT value)
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(control MATCHES "(^|\n)Multi-Arch:")
    message(FATAL_ERROR "${package} has a Multi-Arch field already")
  endif()
  string(REGEX REPLACE "(^|\n)Package:" "\\1Multi-Arch: ${value}\nPackage:" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  # The compression CPack uses; the owners are root's, whoever builds.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
