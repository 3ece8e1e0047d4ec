# The ZIP for Windows users. Each Windows build installs its programs and
# library into a folder of its own word size (win32/, win64/), beside the
# header, the examples' sources and the notes shared by both; CPack then
# packs the installs of both builds into one ZIP:
#   cmake --build build-win32 && cmake --build build-win64
#   cpack --config build-win32/CPackConfig.cmake -B build-win32/package
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(adq32_windows_dir win32)
else()
  set(adq32_windows_dir win64)
endif()

# z90term.exe loads adq32.dll from its own folder, so each goes beside its DLL.
set_target_properties(adq32 PROPERTIES PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/lib/include/adq32.h)
install(TARGETS adq32
  RUNTIME DESTINATION ${adq32_windows_dir}
  ARCHIVE DESTINATION ${adq32_windows_dir}
  PUBLIC_HEADER DESTINATION include)
install(FILES ${CMAKE_BINARY_DIR}/bin/adq32.def DESTINATION ${adq32_windows_dir})
install(TARGETS z90term z90ports polled_readings scan_to_csv RUNTIME DESTINATION ${adq32_windows_dir})
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/polled_readings.c
  ${PROJECT_SOURCE_DIR}/examples/scan_to_csv.c
  ${PROJECT_SOURCE_DIR}/examples/monotonic.h
  ${PROJECT_SOURCE_DIR}/examples/monotonic_win32.c
  ${PROJECT_SOURCE_DIR}/portcheck/port_check.h
  ${PROJECT_SOURCE_DIR}/portcheck/port_check_win32.c
  ${PROJECT_SOURCE_DIR}/portcheck/port_check_common.h
  ${PROJECT_SOURCE_DIR}/portcheck/port_check_common.c
  ${PROJECT_SOURCE_DIR}/portcheck/device_path.h
  ${PROJECT_SOURCE_DIR}/portcheck/device_path.c
  DESTINATION examples)
# The Python package, in python/adq32: it loads the DLL of its interpreter's
# word size from win32/ or win64/ beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/adq32 DESTINATION python
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# The notes as Windows text, for Notepad.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${CMAKE_BINARY_DIR}/README.txt NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)

# Both builds, by default the folders beside this one named build-win32 and
# build-win64.
get_filename_component(adq32_build_parent ${CMAKE_BINARY_DIR} DIRECTORY)
set(ADQ32_WINDOWS_BUILDS "${adq32_build_parent}/build-win32;${adq32_build_parent}/build-win64"
  CACHE STRING "The 32- and 64-bit Windows build folders that the ZIP is packed from")
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(build ${ADQ32_WINDOWS_BUILDS})
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build}" "adq32" "ALL" "/")
endforeach()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME adq32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "adq32-${PROJECT_VERSION}-windows")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
