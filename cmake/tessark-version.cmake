# The version has one source, package.json, so the npm package, the shared library's SONAME, the
# pkg-config file and the CMake package config cannot disagree. include/tessark.h repeats it for C
# programs; configuring fails when the two differ.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../package.json" tessark_package_json)
string(JSON TESSARK_VERSION GET "${tessark_package_json}" version)
if(NOT TESSARK_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "package.json: version '${TESSARK_VERSION}' is not MAJOR.MINOR.PATCH")
endif()
set(TESSARK_VERSION_MAJOR ${CMAKE_MATCH_1})
set(TESSARK_VERSION_MINOR ${CMAKE_MATCH_2})
set(TESSARK_VERSION_PATCH ${CMAKE_MATCH_3})

file(READ "${CMAKE_CURRENT_LIST_DIR}/../include/tessark.h" tessark_header)
foreach(line
    "#define TESSARK_VERSION_MAJOR ${TESSARK_VERSION_MAJOR}"
    "#define TESSARK_VERSION_MINOR ${TESSARK_VERSION_MINOR}"
    "#define TESSARK_VERSION_PATCH ${TESSARK_VERSION_PATCH}"
    "#define TESSARK_VERSION_STRING \"${TESSARK_VERSION}\"")
  string(FIND "${tessark_header}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "include/tessark.h lacks '${line}': its version macros must match "
                        "package.json's version ${TESSARK_VERSION}")
  endif()
endforeach()
# Before 1.0 any minor release may break the interface, so the minor is part of the SONAME then.
if(TESSARK_VERSION_MAJOR EQUAL 0)
  set(TESSARK_SOVERSION "0.${TESSARK_VERSION_MINOR}")
else()
  set(TESSARK_SOVERSION "${TESSARK_VERSION_MAJOR}")
endif()
unset(tessark_package_json)
unset(tessark_header)
