# Installation: the library with its SONAME links, vexlo-ipc beside it (the
# library looks for it in its own directory), the public headers, a CMake
# package (find_package(vexlo CONFIG) -> vexlo::vexlo) and vexlo.pc.
# Tests and benchmarks are never installed.
#
# Components, one package each: runtime (the library alone, as a shared
# library package of one SONAME holds it), ipc (vexlo-ipc and the system
# grants file, which serve every SONAME), development (headers, package
# files, the .so link) and tools (vexlo-request, vexlo-grants and the example
# external library).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Directories that install() creates are 0755 whatever the umask of whoever
# installs (or packages) the tree.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(vexlo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vexlo)

install(TARGETS vexlo EXPORT vexloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)

if(TARGET vexlo-ipc)
  install(TARGETS vexlo-ipc RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ipc)
endif()

# The system grants file, SYSCONFDIR/vexlo/grants (/etc/vexlo/grants for the
# prefix /usr, which the programs have compiled in). An existing file is the
# administrator's policy and is never replaced: like a package's conffile,
# it is installed only where there is none.
if(TARGET vexlo-ipc)
  if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
    set(vexlo_grants_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/vexlo")
  else()
    set(vexlo_grants_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vexlo")
  endif()
  if(NOT VEXLO_SYSCONFDIR STREQUAL CMAKE_INSTALL_FULL_SYSCONFDIR)
    install(CODE "message(WARNING \"This build's vexlo-ipc reads its system grants file from \"
      \"${VEXLO_SYSCONFDIR}/vexlo/grants (VEXLO_SYSCONFDIR), not from the one installed here: \"
      \"it is a build for testing.\")" COMPONENT ipc)
  endif()
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${vexlo_grants_dir}/grants\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${vexlo_grants_dir}/grants\")
    else()
      file(INSTALL \"${PROJECT_SOURCE_DIR}/etc/vexlo/grants\" DESTINATION \"${vexlo_grants_dir}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()" COMPONENT ipc)
  # The file as shipped, from which the package's postinst restores a
  # deleted one.
  install(FILES ${PROJECT_SOURCE_DIR}/etc/vexlo/grants DESTINATION ${CMAKE_INSTALL_DATADIR}/vexlo
    COMPONENT ipc)
endif()

# The administrators' command goes with the other command-line tool.
if(TARGET vexlo-grants)
  install(TARGETS vexlo-grants RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
endif()

if(TARGET vexlo-request)
  # Found the installed library beside it in any prefix, not only the
  # system's library path.
  file(RELATIVE_PATH vexlo_bin_to_lib
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  get_target_property(vexlo_request_rpath vexlo-request INSTALL_RPATH)
  if(NOT vexlo_request_rpath)
    set_target_properties(vexlo-request PROPERTIES INSTALL_RPATH "$ORIGIN/${vexlo_bin_to_lib}")
  endif()
  install(TARGETS vexlo-request RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The example external library goes where no request finds it by itself: it
# is used only once a vexlo.ext names it.
if(TARGET grant_list)
  install(TARGETS grant_list
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vexlo/examples COMPONENT tools)
endif()

set(vexlo_public_headers ${PROJECT_SOURCE_DIR}/include/vexlo.h)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/vexlo_ext.h)
  list(APPEND vexlo_public_headers ${PROJECT_SOURCE_DIR}/include/vexlo_ext.h)
endif()
install(FILES ${vexlo_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT vexloTargets NAMESPACE vexlo:: DESTINATION ${vexlo_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexloConfig.cmake INSTALL_DESTINATION ${vexlo_cmake_dir})
# The SONAME carries the major version: a package of another major version
# is another ABI.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexloConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexloConfig.cmake ${PROJECT_BINARY_DIR}/vexloConfigVersion.cmake
  DESTINATION ${vexlo_cmake_dir} COMPONENT development)

# vexlo.pc finds its prefix from its own place, so the tree can be installed
# under any prefix (cmake --install --prefix) or moved; absolute directories
# given at configure time are written as they are. Installed under /usr (as
# the packages are), it names /usr itself: pkg-config leaves out the system's
# own -I/usr/include and -L of the multiarch directory only when they are
# written so, not through the .pc file's place.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(vexlo_pc_relocatable_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH vexlo_pc_to_prefix
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" vexlo_pc_to_prefix "${vexlo_pc_to_prefix}")
  set(vexlo_pc_relocatable_prefix "\${pcfiledir}/${vexlo_pc_to_prefix}")
endif()
foreach(vexlo_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${vexlo_dir}})
    set(vexlo_pc_${vexlo_dir} ${CMAKE_INSTALL_${vexlo_dir}})
  else()
    set(vexlo_pc_${vexlo_dir} "\${prefix}/${CMAKE_INSTALL_${vexlo_dir}}")
  endif()
endforeach()
foreach(vexlo_pc_kind relocatable system)
  if(vexlo_pc_kind STREQUAL system)
    set(vexlo_pc_prefix /usr)
  else()
    set(vexlo_pc_prefix ${vexlo_pc_relocatable_prefix})
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vexlo.pc.in ${PROJECT_BINARY_DIR}/pkgconfig-${vexlo_pc_kind}/vexlo.pc @ONLY)
endforeach()
# The prefix is the one of the installation (cmake --install --prefix
# changes it), so the choice is made when installing.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(vexlo_pc_destination ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
else()
  set(vexlo_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vexlo_pc_kind system)
  else()
    set(vexlo_pc_kind relocatable)
  endif()
  file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig-\${vexlo_pc_kind}/vexlo.pc\"
       DESTINATION \"${vexlo_pc_destination}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)" COMPONENT development)
