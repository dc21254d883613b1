# Installation, the pkg-config file, the CMake package nimbrava::vm and the
# Debian package.  Every installed file is found relative to its own place, so
# an installed tree can be moved (or unpacked anywhere) and still be used.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NIMBRAVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrava-vm)

# The same name in a build tree that takes this project in with
# add_subdirectory as in one that uses the installed package.
set_target_properties(nimbrava-vm PROPERTIES EXPORT_NAME vm)
add_library(nimbrava::vm ALIAS nimbrava-vm)

install(TARGETS nimbrava-vm EXPORT nimbrava-vm-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nimbrava-vm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET nimbrava-run)
  # The runner finds the library beside it, wherever the tree is installed.
  file(RELATIVE_PATH NIMBRAVA_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(nimbrava-run PROPERTIES INSTALL_RPATH "$ORIGIN/${NIMBRAVA_BIN_TO_LIB}")
endif()

foreach(doc README.md examples/console.c examples/console.py)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    get_filename_component(doc_dir ${doc} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${doc_dir})
  endif()
endforeach()

# pkg-config: the prefix is derived from where the .pc file lies.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(NIMBRAVA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(NIMBRAVA_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(NIMBRAVA_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH NIMBRAVA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" NIMBRAVA_PC_TO_PREFIX "${NIMBRAVA_PC_TO_PREFIX}")
  set(NIMBRAVA_PC_PREFIX "\${pcfiledir}/${NIMBRAVA_PC_TO_PREFIX}")
  set(NIMBRAVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(NIMBRAVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/nimbrava-vm.pc.in ${PROJECT_BINARY_DIR}/nimbrava-vm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbrava-vm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(nimbrava-vm 1.0) gives the imported target nimbrava::vm.
install(EXPORT nimbrava-vm-targets NAMESPACE nimbrava:: DESTINATION ${NIMBRAVA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nimbrava-vm-config.cmake.in
  ${PROJECT_BINARY_DIR}/nimbrava-vm-config.cmake
  INSTALL_DESTINATION ${NIMBRAVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nimbrava-vm-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nimbrava-vm-config.cmake ${PROJECT_BINARY_DIR}/nimbrava-vm-config-version.cmake
  DESTINATION ${NIMBRAVA_CMAKE_DIR})

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME nimbrava-vm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "nimbrava-vm developers")
set(NIMBRAVA_PACKAGE_MAINTAINER "nimbrava-vm maintainers <maintainers@nimbrava-vm.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${NIMBRAVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run small virtual machines inside the calling process")
set(CPACK_PACKAGE_DESCRIPTION
  "libnimbrava-vm runs small x86-64 virtual machines inside the calling process,
on Linux KVM when the host offers it and on a built-in instruction interpreter
otherwise, behind a flat C interface.  This package holds the shared library,
its header, pkg-config file and CMake package, and the nimbrava-run console.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A shlibs entry for packages built against this one, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
