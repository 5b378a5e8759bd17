# qr_subsystem_library(NAME DEPS...) builds QuarlDB2/<NAME>/*.cpp as the static
# library qr_<NAME>, with the engine's include root public.
function(qr_subsystem_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qr_${name} STATIC ${_src})
  target_include_directories(qr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/QuarlDB2)
  target_link_libraries(qr_${name} PUBLIC ${ARGN})
endfunction()

# qr_subsystem_tests(NAME DEPS...) builds tests/<NAME>/*.cpp into one GoogleTest
# program registered with CTest under the label NAME.  Tests whose full name
# holds "Fuzz" (the long randomized runs) carry the label fuzz as well, so
# `ctest -LE fuzz` is the quick run.
function(qr_subsystem_tests name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_src})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARGN} qr_test_support GTest::gtest GTest::gtest_main)
  # The foundation's tests count allocations with an operator new of their own.
  if(QR_REPLACE_NEW AND NOT name STREQUAL "foundation")
    target_link_libraries(test_${name} PRIVATE qr_replace_new)
  endif()
  include(GoogleTest)
  gtest_discover_tests(test_${name} TEST_FILTER "-*Fuzz*"
                       PROPERTIES LABELS ${name} TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(test_${name} TEST_FILTER "*Fuzz*" TEST_LIST test_${name}_fuzz
                       PROPERTIES TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  # A label list cannot pass through the discovery's PROPERTIES; the tests it
  # found get both labels from a file CTest reads after the discovered list.
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_fuzz_labels.cmake)
  file(WRITE ${_labels} "if(test_${name}_fuzz)\n"
       "  set_tests_properties(\${test_${name}_fuzz} PROPERTIES LABELS \"${name};fuzz\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
endfunction()
