# qiv_module(<target> DIR <folder> [DEPS <targets...>])
# One static library per module folder; every .cpp directly in the folder belongs to it.
# json.hpp goes through a precompiled header so that headers can stay on json_fwd.hpp.
# QIV_SHARED_MODULES builds the modules as shared libraries: the test build then keeps one copy
# of each module's code instead of one in every test program (a sanitizer build is several GB
# smaller and links faster).
option(QIV_SHARED_MODULES "Build the module libraries as shared libraries" OFF)
if(QIV_SHARED_MODULES)
  set(QIV_MODULE_LIBRARY_TYPE SHARED)
  # Tests call the libraries a module links privately (libpng, curl...): let the linker take
  # them from the modules' own dependencies, as it does from static ones.
  add_link_options(-Wl,--copy-dt-needed-entries)
else()
  set(QIV_MODULE_LIBRARY_TYPE STATIC)
endif()

function(qiv_module target)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${M_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(${target} ${QIV_MODULE_LIBRARY_TYPE} ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS} nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp> <string> <vector> <map> <mutex> <functional>)
endfunction()

# qiv_test(<module-folder-under-tests> DEPS <targets...> [REALTIME <gtest filter>])
# One test executable per tests/<folder>, from every *_test.cpp in it. Tests matching REALTIME
# measure real-time rates or levels; tests matching FIXED_PORTS bind the console's fixed ports
# (SIP's 5060 included: SIPp peers listen there and the backend's agent binds it on every
# address), or start the backend, which frees them from its own earlier instances. Both groups share one
# lock, so ctest -j never runs two of them at once. Tests matching SERIAL run with nothing
# else beside them: they start the whole backend and wait on its timers, which a fully loaded
# machine starves. Tests matching SLOW run for minutes (many starts of the backend): they take the
# same lock, a longer time-out and the label "slow" (`ctest -LE slow` leaves them out); list them
# in no other group.
function(qiv_test name)
  cmake_parse_arguments(T "" "DIR;REALTIME;FIXED_PORTS;SERIAL;SLOW" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qiv_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <gtest/gtest.h>)
  set(locked "")
  set(not_taken "")
  if(T_SERIAL)
    list(APPEND locked ${T_SERIAL})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${T_SERIAL}" PROPERTIES TIMEOUT 300 ENVIRONMENT QIV_NO_SYSTEM_CHANGES=1 RUN_SERIAL TRUE)
  endif()
  if(T_SLOW)
    list(APPEND locked ${T_SLOW})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${T_SLOW}" PROPERTIES TIMEOUT 900 LABELS slow ENVIRONMENT QIV_NO_SYSTEM_CHANGES=1 RESOURCE_LOCK qiv_exclusive)
  endif()
  # The groups below leave out the tests the two above took.
  if(locked)
    list(JOIN locked ":" taken)
    set(not_taken "-${taken}")
  endif()
  foreach(group REALTIME FIXED_PORTS)
    if(T_${group})
      list(APPEND locked ${T_${group}})
      # One lock for both groups: the backend's own tests send to the speakers' multicast groups
      # that the real-time tests listen on.
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "${T_${group}}${not_taken}" PROPERTIES TIMEOUT 300 ENVIRONMENT QIV_NO_SYSTEM_CHANGES=1 RESOURCE_LOCK qiv_exclusive)
    endif()
  endforeach()
  if(locked)
    list(JOIN locked ":" others)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-${others}" PROPERTIES TIMEOUT 300 ENVIRONMENT QIV_NO_SYSTEM_CHANGES=1)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ENVIRONMENT QIV_NO_SYSTEM_CHANGES=1)
  endif()
endfunction()
