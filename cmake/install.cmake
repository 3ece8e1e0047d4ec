# Install rules, the pkg-config file, the CMake package and the Debian package.
#
#   cmake --install <build> [--prefix DIR]    installs everything below
#   cpack -G DEB  (in the build directory)   makes adq32_<version>_<arch>.deb
#
# Layout: libadq32.so goes to ${CMAKE_INSTALL_LIBDIR} together with its
# SONAME link and the unversioned name, which z90term loads by file name with
# dlopen and the linker needs for -ladq32. z90term and the example programs
# go to ${CMAKE_INSTALL_BINDIR} with the run path $ORIGIN/../lib, as every
# installed program does (cmake/programs.cmake).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ADQ32_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/adq32 CACHE STRING
    "Where adq32Config.cmake goes, relative to the prefix")
set(ADQ32_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where adq32.pc goes, relative to the prefix")
option(ADQ32_INSTALL_PYTHON "Install the adq32 Python package" ON)

# The same name inside this build as after find_package(adq32).
if(NOT TARGET adq32::adq32)
  add_library(adq32::adq32 ALIAS adq32)
endif()

# ---- The library, its header, the programs --------------------------------

# install(TARGETS) would take a relative PUBLIC_HEADER path from this
# directory; anchor it at the library's own.
get_target_property(adq32_headers adq32 PUBLIC_HEADER)
get_target_property(adq32_source_dir adq32 SOURCE_DIR)
if(NOT adq32_headers)
  set(adq32_headers ${PROJECT_SOURCE_DIR}/lib/include/adq32.h)
endif()
set(adq32_absolute_headers)
foreach(header ${adq32_headers})
  if(NOT IS_ABSOLUTE ${header})
    set(header ${adq32_source_dir}/${header})
  endif()
  list(APPEND adq32_absolute_headers ${header})
endforeach()
set_property(TARGET adq32 PROPERTY PUBLIC_HEADER ${adq32_absolute_headers})

install(TARGETS adq32 EXPORT adq32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# z90term looks for the library in its prefix's library folder too.
if(TARGET z90term_core AND ADQ32_LIBDIR_FROM_BINDIR AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  target_compile_definitions(z90term_core PRIVATE ADQ32_LIBDIR_FROM_BINDIR="${ADQ32_LIBDIR_FROM_BINDIR}")
endif()

# The loader finds libadq32.so by name (z90term's dlopen) only once its cache
# knows it: refresh it after a direct install into a system prefix. Package
# builds (DESTDIR) leave that to the package's own trigger.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    find_program(adq32_ldconfig ldconfig PATHS /sbin /usr/sbin)
    if(adq32_ldconfig)
      execute_process(COMMAND \${adq32_ldconfig} RESULT_VARIABLE adq32_ldconfig_result ERROR_QUIET)
    endif()
  endif()
")

# ---- Manual pages -----------------------------------------------------------

# Compressed as Debian wants them, when gzip is there; plain otherwise.
find_program(ADQ32_GZIP gzip)
set(adq32_man_pages)
foreach(page z90term.1 z90sim.1 z90log.1 z90ports.1)
  set(source ${PROJECT_SOURCE_DIR}/docs/${page})
  if(NOT EXISTS ${source})
    continue()
  endif()
  if(ADQ32_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${ADQ32_GZIP} -9 -n -c ${source} > ${out}
      DEPENDS ${source} VERBATIM)
    list(APPEND adq32_man_pages ${out})
  else()
    list(APPEND adq32_man_pages ${source})
  endif()
endforeach()
if(adq32_man_pages)
  add_custom_target(adq32_man_pages ALL DEPENDS ${adq32_man_pages})
  install(FILES ${adq32_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---- pkg-config ---------------------------------------------------------------

# The prefix goes in at install time, so that `cmake --install --prefix DIR`
# writes a file that points into DIR. Everything else is known now.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ADQ32_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ADQ32_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ADQ32_PC_PREFIX "@ADQ32_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/adq32.pc.in ${CMAKE_CURRENT_BINARY_DIR}/adq32.pc.template @ONLY)
install(CODE "
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/adq32.pc.template\" pc)
  string(REPLACE \"@ADQ32_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/adq32.pc\" \"\${pc}\")
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/adq32.pc DESTINATION ${ADQ32_PKGCONFIG_DIR})

# ---- CMake package: find_package(adq32) gives adq32::adq32 -------------------

install(EXPORT adq32Targets NAMESPACE adq32:: FILE adq32Targets.cmake DESTINATION ${ADQ32_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adq32Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/adq32Config.cmake
  INSTALL_DESTINATION ${ADQ32_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/adq32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/adq32Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/adq32ConfigVersion.cmake
  DESTINATION ${ADQ32_CMAKE_DIR})

# ---- Examples and the Python package ----------------------------------------

set(adq32_doc_examples)
foreach(file examples/polled_readings.c examples/scan_to_csv.c examples/CMakeLists.txt
    portcheck/port_check.c portcheck/port_check_common.c portcheck/port_check.h portcheck/port_check_common.h
    portcheck/device_path.c portcheck/device_path.h
    examples/monotonic.h examples/monotonic_posix.c)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${file})
    list(APPEND adq32_doc_examples ${PROJECT_SOURCE_DIR}/${file})
  endif()
endforeach()
if(adq32_doc_examples)
  install(FILES ${adq32_doc_examples} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# The Python package goes where the system's interpreter looks for packages
# of the install prefix, asked at configure time: Debian's /usr/bin/python3
# (the python3 first on PATH may be another build, one that sees neither
# /usr/local nor Debian's packages). The prefix of `cmake --install --prefix`
# is known only at install time, so three answers are kept: the configured
# prefix's, /usr's (the .deb) and a private prefix's.
if(ADQ32_INSTALL_PYTHON AND EXISTS ${PROJECT_SOURCE_DIR}/python/adq32/__init__.py)
  if(EXISTS /usr/bin/python3)
    set(adq32_python_default /usr/bin/python3)
  else()
    find_program(adq32_python_default NAMES python3)
  endif()
  set(ADQ32_PYTHON_FOR_INSTALL "${adq32_python_default}" CACHE FILEPATH
      "The interpreter asked where the adq32 package goes")
  set(ADQ32_PYTHON_INSTALL_DIR "" CACHE STRING
      "Where the adq32 Python package goes, relative to the prefix (empty: ask the interpreter)")
  set(adq32_python_dirs "")
  if(ADQ32_PYTHON_FOR_INSTALL)
    execute_process(COMMAND ${ADQ32_PYTHON_FOR_INSTALL} ${CMAKE_CURRENT_LIST_DIR}/python_site.py
        ${CMAKE_INSTALL_PREFIX}
      OUTPUT_VARIABLE adq32_python_dirs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE adq32_python_result)
    if(NOT adq32_python_result EQUAL 0)
      set(adq32_python_dirs "")
    endif()
  endif()
  string(REPLACE "\n" ";" adq32_python_dirs "${adq32_python_dirs}")
  list(LENGTH adq32_python_dirs adq32_python_count)
  if(NOT adq32_python_count EQUAL 3)
    set(adq32_python_dirs lib/python3/dist-packages lib/python3/dist-packages lib/python3/dist-packages)
  endif()
  if(ADQ32_PYTHON_INSTALL_DIR)
    set(adq32_python_dirs ${ADQ32_PYTHON_INSTALL_DIR} ${ADQ32_PYTHON_INSTALL_DIR} ${ADQ32_PYTHON_INSTALL_DIR})
  endif()
  list(GET adq32_python_dirs 0 adq32_python_configured)
  list(GET adq32_python_dirs 1 adq32_python_usr)
  list(GET adq32_python_dirs 2 adq32_python_private)
  # For the install tests and for anyone who wants to know.
  file(WRITE ${CMAKE_BINARY_DIR}/python-install-dirs.txt
    "${CMAKE_INSTALL_PREFIX} ${adq32_python_configured}\n/usr ${adq32_python_usr}\n* ${adq32_python_private}\n")
  message(STATUS "adq32 Python package: ${CMAKE_INSTALL_PREFIX}/${adq32_python_configured}")

  # The package finds the library of its own prefix through adq32/_prefix.py,
  # which holds the library folder as seen from the package's.
  install(CODE "
    set(adq32_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    string(REGEX REPLACE \"/+$\" \"\" adq32_prefix \"\${adq32_prefix}\")
    if(adq32_prefix STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      set(adq32_pydir \"${adq32_python_configured}\")
    elseif(adq32_prefix STREQUAL \"/usr\")
      set(adq32_pydir \"${adq32_python_usr}\")
    else()
      set(adq32_pydir \"${adq32_python_private}\")
    endif()
    set(adq32_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${adq32_libdir}\")
      file(RELATIVE_PATH adq32_libdir /prefix/\${adq32_pydir}/adq32 /prefix/\${adq32_libdir})
    endif()
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/python/_prefix.py\"
      \"# Written at install: the library folder of this prefix, from this package's folder.\\nLIBRARY_DIR = \\\"\${adq32_libdir}\\\"\\n\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${adq32_pydir}\" TYPE DIRECTORY
      FILES \"${PROJECT_SOURCE_DIR}/python/adq32\"
      FILES_MATCHING PATTERN \"*.py\" PATTERN \"__pycache__\" EXCLUDE)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${adq32_pydir}/adq32\" TYPE FILE
      FILES \"${CMAKE_CURRENT_BINARY_DIR}/python/_prefix.py\")
  ")
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/examples/read_channel.py)
    install(FILES ${PROJECT_SOURCE_DIR}/python/examples/read_channel.py
      DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/python)
  endif()
endif()

# ---- Licence ---------------------------------------------------------------------

# The licence as a Debian copyright file (machine-readable format), which is
# also where a prefix install keeps it: share/doc/adq32/copyright.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE adq32_license)
string(REGEX REPLACE "^MIT License\n\n(Copyright[^\n]*)\n\n" "" adq32_license_terms "${adq32_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" adq32_license_holder "${adq32_license}")
set(adq32_license_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" adq32_license_terms "${adq32_license_terms}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" adq32_license_terms " ${adq32_license_terms}")
string(STRIP "${adq32_license_terms}" adq32_license_terms)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: adq32

Files: *
Copyright: ${adq32_license_holder}
License: Expat
 ${adq32_license_terms}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package -------------------------------------------------------------

# One package: z90term loads the library by its unversioned name at run time,
# so the name a -dev package would carry is needed by the program too.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adq32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane Labs")
set(CPACK_PACKAGE_CONTACT "Model Z90 software maintainers <z90-software@orvane-labs.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Library and tools for the Orvane Labs Model Z90 data acquisition unit")
# CPack puts the summary in front and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"libadq32 signs on to a Model Z90 24-bit data acquisition unit on a serial
port and configures, reads, calibrates and scans it through a C interface
of 26 functions. The package holds the shared library with its header,
pkg-config file and CMake package, the full-screen console program z90term,
the simulated unit z90sim, a ctypes-based Python module, examples and
manual pages.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for packages that link against libadq32, and the ldconfig
# trigger that makes the dynamic loader's cache know the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(ADQ32_INSTALL_PYTHON)
  # Python writes byte code beside the modules when run as root; take it
  # away so that removing the package leaves no directory behind.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm
    "#!/bin/sh\nset -e\nrm -rf '${CPACK_PACKAGING_INSTALL_PREFIX}/${adq32_python_usr}/adq32/__pycache__'\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
