# Installing the C face: the versioned shared library, its header, a pkg-config file and a CMake
# package exporting tessark::tessark. Included once the tessark target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tessark PROPERTIES VERSION ${TESSARK_VERSION} SOVERSION ${TESSARK_SOVERSION})
add_library(tessark::tessark ALIAS tessark)

install(TARGETS tessark EXPORT tessarkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tessark.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Every build type but Debug installs the library stripped: its debug info is ~20 times the code.
# With TESSARK_INSTALL_DEBUG_FILE the debug info goes to <libdir>/.debug/, where debuggers look.
option(TESSARK_INSTALL_DEBUG_FILE "Install the library's debug info as a separate file beside it" OFF)
if(CMAKE_STRIP)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(tessark_installed_dir "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(tessark_installed_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  set(tessark_strip "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${lib}\" COMMAND_ERROR_IS_FATAL ANY)")
  if(TESSARK_INSTALL_DEBUG_FILE AND CMAKE_OBJCOPY)
    set(tessark_strip "
      set(debug \"\$ENV{DESTDIR}${tessark_installed_dir}/.debug/$<TARGET_FILE_NAME:tessark>.debug\")
      get_filename_component(debug_dir \"\${debug}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${debug_dir}\")
      message(STATUS \"Installing: \${debug}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${lib}\" \"\${debug}\" COMMAND_ERROR_IS_FATAL ANY)
      ${tessark_strip}
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${debug}\" \"\${lib}\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
  install(CODE "
    if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
      set(lib \"\$ENV{DESTDIR}${tessark_installed_dir}/$<TARGET_FILE_NAME:tessark>\")
      ${tessark_strip}
    endif()")
endif()

set(tessark_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tessark)
install(EXPORT tessarkTargets NAMESPACE tessark:: DESTINATION ${tessark_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tessarkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessarkConfig.cmake INSTALL_DESTINATION ${tessark_cmake_dir})
# Matches the SONAME: before 1.0 only the same minor release is compatible.
if(TESSARK_VERSION_MAJOR EQUAL 0)
  set(tessark_compatibility SameMinorVersion)
else()
  set(tessark_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tessarkConfigVersion.cmake
  VERSION ${TESSARK_VERSION} COMPATIBILITY ${tessark_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/tessarkConfig.cmake ${PROJECT_BINARY_DIR}/tessarkConfigVersion.cmake
  DESTINATION ${tessark_cmake_dir})

# The pkg-config file finds its prefix from where it lies, so `cmake --install --prefix` anywhere works.
set(tessark_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TESSARK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tessark_up "/root/${tessark_pc_dir}" "/root")
  string(REGEX REPLACE "/$" "" tessark_up "${tessark_up}")
  set(TESSARK_PC_PREFIX "\${pcfiledir}/${tessark_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TESSARK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TESSARK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessark.pc.in ${PROJECT_BINARY_DIR}/tessark.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessark.pc DESTINATION ${tessark_pc_dir})
