# What users do with a build: install it and build C programs against it (pkg-config,
# find_package, add_subdirectory), and install the npm package and load it. Not for sanitized
# builds: their library needs the sanitizer runtime in every program that links it.
set(tessark_consumer_script ${PROJECT_SOURCE_DIR}/tests/package/c_consumer.sh)
foreach(step install pkg-config find-package add-subdirectory)
  add_test(NAME package_c_${step}
           COMMAND bash ${tessark_consumer_script} ${step} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${TESSARK_VERSION})
  set_tests_properties(package_c_${step} PROPERTIES TIMEOUT 300 LABELS package)
endforeach()
set_tests_properties(package_c_install PROPERTIES FIXTURES_SETUP tessark_prefix)
set_tests_properties(package_c_pkg-config package_c_find-package PROPERTIES FIXTURES_REQUIRED tessark_prefix)

# Packs the npm package and installs it into a fresh project, which builds the addon there.
find_program(TESSARK_NODE node)
find_program(TESSARK_NPM npm)
if(TESSARK_NODE AND TESSARK_NPM)
  add_test(NAME package_npm COMMAND ${TESSARK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/package/npm_package.test.js)
  # The install compiles the library once more; ccache makes a repeated run quick.
  set_tests_properties(package_npm PROPERTIES TIMEOUT 900 PROCESSORS 8 LABELS package
    ENVIRONMENT "TESSARK_BUILD_JOBS=8;TESSARK_PACKAGE_WORK=${PROJECT_BINARY_DIR}/package-test/npm")
endif()
