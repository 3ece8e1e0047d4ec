# How a program of this project is installed: into ${CMAKE_INSTALL_BINDIR},
# with the run path to its prefix's library folder ($ORIGIN/../lib as seen
# from bin), so that every installed program finds the library of its own
# prefix wherever it is installed, without LD_LIBRARY_PATH. Each program's
# own CMakeLists.txt calls adq32_install_program(); the install test runs
# every program so recorded from a private prefix.
include(GNUInstallDirs)

option(ADQ32_INSTALL_EXAMPLES "Install the example programs beside z90term" ON)

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ADQ32_PROGRAM_RPATH "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH ADQ32_LIBDIR_FROM_BINDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(ADQ32_PROGRAM_RPATH "$ORIGIN/${ADQ32_LIBDIR_FROM_BINDIR}")
endif()

function(adq32_install_program target)
  # The Windows ZIP has install rules of its own (cmake/windows_zip.cmake).
  if(WIN32)
    return()
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ADQ32_PROGRAM_RPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY ADQ32_INSTALLED_PROGRAMS ${target})
endfunction()
