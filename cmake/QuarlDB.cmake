# qr_subsystem_library(NAME DEPS...) builds QuarlDB2/<NAME>/*.cpp as the static
# library qr_<NAME>, with the engine's include root public.
function(qr_subsystem_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qr_${name} STATIC ${_src})
  target_include_directories(qr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/QuarlDB2)
  target_link_libraries(qr_${name} PUBLIC ${ARGN})
endfunction()

# qr_subsystem_tests(NAME DEPS...) builds tests/<NAME>/*.cpp into one GoogleTest
# program registered with CTest under the label NAME.
function(qr_subsystem_tests name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_src})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_${name} PROPERTIES LABELS ${name} TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endfunction()
