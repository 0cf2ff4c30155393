# Debian packages from the install components (cpack -G DEB in a build
# directory): libvexlo1 (runtime), vexlo-ipc (ipc), libvexlo-dev
# (development) and vexlo-tools (tools). Dependencies come from the binaries
# through dpkg-shlibdeps; the versions from the project version.
#
# A shared library's package holds only what a package of the next SONAME
# would not hold too, so that both can be installed: libvexlo1 has the
# library and its docs under its own name. vexlo-ipc, the system grants file
# and the pages and guides about them are the vexlo-ipc package's, which
# serves every SONAME (the version string each library starts it with tells
# them apart).
#
# A build meant for packages is configured with CMAKE_INSTALL_PREFIX=/usr,
# VEXLO_COMPRESS_MANPAGES=ON and VEXLO_DEB_DOCS=ON, and with Debian's build
# flags (dpkg-buildflags), as tests/packaging/check_packages.sh does.
option(VEXLO_DEB_DOCS "Install each package's copyright file and Debian changelog under share/doc, and its larger docs compressed" OFF)

set(VEXLO_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(VEXLO_DEB_MAINTAINER "libvexlo developers <maintainers@vexlo.example>"
  CACHE STRING "Maintainer named in the packages")
set(vexlo_deb_version ${PROJECT_VERSION}-${VEXLO_DEB_RELEASE})
set(vexlo_runtime_package libvexlo${PROJECT_VERSION_MAJOR})

set(vexlo_deb_packages "runtime|${vexlo_runtime_package}" "ipc|vexlo-ipc" "development|libvexlo-dev"
  "tools|vexlo-tools")
# Before 1.3.0 libvexlo1 held vexlo-ipc, the system grants file and
# vexlo-grants: the packages that hold them now take them over from it.
set(VEXLO_FORMER_PACKAGE libvexlo1)
set(VEXLO_OWN_PACKAGE_SINCE 1.3.0)

# Each package's documentation in its own share/doc/PACKAGE, as Debian keeps
# it: the guides for what the package holds (the guide for administrators
# comes with vexlo-ipc, which reads the grants files).
set(vexlo_package_docs
  "ipc|docs/administrators.md|docs/grants-file.md|docs/security.md|docs/troubleshooting.md"
  "development|docs/application-developers.md|docs/external-libraries.md|docs/internal-executable.md"
  "tools|examples/README.md>examples")
foreach(pair IN LISTS vexlo_deb_packages)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(vexlo_package_${component} ${package})
endforeach()
set(vexlo_doc_build_dir ${PROJECT_BINARY_DIR}/package-docs)
set(vexlo_doc_outputs "")
foreach(entry IN LISTS vexlo_package_docs)
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry component)
  set(package ${vexlo_package_${component}})
  foreach(doc IN LISTS entry)
    # "FILE>SUBDIR" puts FILE in a subdirectory of the package's docs.
    set(subdir "")
    if(doc MATCHES "^(.*)>(.*)$")
      set(doc ${CMAKE_MATCH_1})
      set(subdir /${CMAKE_MATCH_2})
    endif()
    set(source ${PROJECT_SOURCE_DIR}/${doc})
    set(installed ${source})
    # Packages carry larger docs compressed, as Debian's tools leave them.
    if(VEXLO_DEB_DOCS AND EXISTS ${source})
      file(SIZE ${source} doc_size)
      if(doc_size GREATER 4096)
        get_filename_component(doc_name ${doc} NAME)
        set(installed ${vexlo_doc_build_dir}/${package}${subdir}/${doc_name}.gz)
        add_custom_command(OUTPUT ${installed}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${vexlo_doc_build_dir}/${package}${subdir}
          COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${source} ${installed}
          DEPENDS ${source}
          VERBATIM)
        list(APPEND vexlo_doc_outputs ${installed})
      endif()
    endif()
    install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}${subdir}
      COMPONENT ${component})
  endforeach()
endforeach()
if(vexlo_doc_outputs)
  add_custom_target(vexlo_package_docs ALL DEPENDS ${vexlo_doc_outputs})
endif()

if(VEXLO_DEB_DOCS)
  set(VEXLO_DEB_VERSION ${vexlo_deb_version})
  # SOURCE_DATE_EPOCH, when set, fixes the date, and with it the bytes.
  string(TIMESTAMP VEXLO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(vexlo_deb_doc_dir ${PROJECT_BINARY_DIR}/debian-docs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${vexlo_deb_doc_dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${vexlo_deb_doc_dir}/changelog.Debian.gz
    COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${vexlo_deb_doc_dir}/changelog.Debian
            ${vexlo_deb_doc_dir}/changelog.Debian.gz
    DEPENDS ${vexlo_deb_doc_dir}/changelog.Debian
    VERBATIM)
  # NEWS.Debian: what an upgrade changes for the administrator (apt-listchanges
  # shows it), in each package as the changelog, since an upgrade may bring
  # any of them.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/NEWS.Debian.in ${vexlo_deb_doc_dir}/NEWS.Debian @ONLY)
  add_custom_command(OUTPUT ${vexlo_deb_doc_dir}/NEWS.Debian.gz
    COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${vexlo_deb_doc_dir}/NEWS.Debian
            ${vexlo_deb_doc_dir}/NEWS.Debian.gz
    DEPENDS ${vexlo_deb_doc_dir}/NEWS.Debian
    VERBATIM)
  add_custom_target(vexlo_deb_docs ALL
    DEPENDS ${vexlo_deb_doc_dir}/changelog.Debian.gz ${vexlo_deb_doc_dir}/NEWS.Debian.gz)
  foreach(entry IN LISTS vexlo_deb_packages)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${vexlo_deb_doc_dir}/changelog.Debian.gz
      ${vexlo_deb_doc_dir}/NEWS.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

# Each package's control files in a directory of its own.
set(vexlo_control_dir ${PROJECT_BINARY_DIR}/debian-control)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in ${vexlo_control_dir}/runtime/symbols @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${vexlo_control_dir}/runtime/triggers COPYONLY)
# The release from which a missing system grants file denies: vexlo-ipc's
# postinst puts the shipped file back on an upgrade from any earlier one, and
# libvexlo1's preinst marks a file deleted before it moves to vexlo-ipc.
set(VEXLO_FAILS_CLOSED_SINCE 1.2.0)
foreach(script "libvexlo.preinst|runtime/preinst" "vexlo-ipc.postinst|ipc/postinst")
  string(REPLACE "|" ";" script "${script}")
  list(GET script 0 source)
  list(GET script 1 output)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${source}.in ${vexlo_control_dir}/${output}
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endforeach()
# The system grants file is the administrator's: upgrades keep their changes.
file(WRITE ${vexlo_control_dir}/ipc/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vexlo/grants\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvexlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXLO_DEB_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${VEXLO_HELP_HOST}/")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime ipc development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXLO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEXLO_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE libvexlo)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vexlo-request needs libvexlo.so.1, which no installed package provides
# while the packages are built: dpkg-shlibdeps finds it in the build tree, and
# the dependency on its package comes from the component's DEPENDS.
get_target_property(vexlo_library_build_dir vexlo BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${vexlo_library_build_dir})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The directories cpack makes for the packages' paths take the builder's
# umask otherwise: under 002 or 000 they would ship group- or world-writable.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The other packages need the runtime package of exactly their own version,
# and the library needs the vexlo-ipc of its own.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_RUNTIME_DEPENDS ipc)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# Files that libvexlo1 held before move without a conflict (Replaces), and
# never live beside an old libvexlo1 that holds them too (Breaks). The
# conffile keeps the administrator's changes through the move.
set(vexlo_moved_from "${VEXLO_FORMER_PACKAGE} (<< ${VEXLO_OWN_PACKAGE_SINCE})")
foreach(component IPC TOOLS)
  set(CPACK_DEBIAN_${component}_PACKAGE_BREAKS ${vexlo_moved_from})
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES ${vexlo_moved_from})
endforeach()
# Multi-Arch, which CPack does not write: added to each built package's
# control file (cmake/debian/multi_arch.cmake). The library and vexlo-ipc
# are installed for each architecture that has applications (vexlo-ipc
# beside its library in the multiarch directory); the tools once, for any.
set(CPACK_VEXLO_MULTI_ARCH "${vexlo_runtime_package}=same" "vexlo-ipc=same" "vexlo-tools=foreign")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/multi_arch.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vexlo_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# vexlo-request is what diagnoses a request on the machine where it failed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS vexlo-tools)
# shlibs for packages built against the library (only libvexlo1 holds one
# with a SONAME): any later
# release of the same SONAME will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${vexlo_control_dir}/runtime/symbols ${vexlo_control_dir}/runtime/triggers ${vexlo_control_dir}/runtime/preinst)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "capability grants for applications
libvexlo answers an application's capability requests through its internal
executable vexlo-ipc, with an answer cache and request locks on disk in
front of it, or through an external library named in a vexlo.ext file.
.
This package holds the shared library.")

set(CPACK_DEBIAN_IPC_PACKAGE_NAME vexlo-ipc)
set(CPACK_DEBIAN_IPC_PACKAGE_SECTION libs)
# vexlo-grants checks the grants file: where libvexlo1 brought it before,
# an upgrade brings vexlo-tools.
set(CPACK_DEBIAN_IPC_PACKAGE_RECOMMENDS vexlo-tools)
set(CPACK_DEBIAN_IPC_PACKAGE_CONTROL_EXTRA
  ${vexlo_control_dir}/ipc/conffiles ${vexlo_control_dir}/ipc/postinst)
set(CPACK_DEBIAN_IPC_DESCRIPTION "capability grants for applications (internal executable)
libvexlo answers an application's capability requests through its internal
executable vexlo-ipc, with an answer cache and request locks on disk in
front of it, or through an external library named in a vexlo.ext file.
.
This package holds vexlo-ipc, which answers from the grants files, beside
the library in the multiarch directory, and the system grants file
/etc/vexlo/grants, for the library of every SONAME.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexlo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "capability grants for applications (development files)
libvexlo answers an application's capability requests through its internal
executable or an external library.
.
This package holds the headers, the CMake package (find_package(vexlo)),
vexlo.pc for pkg-config, the link for -lvexlo and the manual page of the
library's functions.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexlo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "capability grants for applications (command-line tools)
libvexlo answers an application's capability requests through its internal
executable or an external library.
.
This package holds vexlo-request, which makes a request from the command
line and shows every field of the answer, vexlo-grants, which checks a
grants file and tells what a user would get, and an example external
library.")

include(CPack)
