option(QIV_UNITY "Unity builds: the files of each library and test program compile in a few groups" ON)

# Unity builds: each library and test program compiles its .cpp files in groups of six to twelve
# (one translation unit per group), which saves most of the time spent compiling json, Beast
# and gtest over again in every file. A file's group comes from a hash of its path, so adding
# or removing a file never moves another file into new company; when a program doubles in
# files, its groups only split.
# Files in one group share one translation unit: two files defining the same name in an
# anonymous namespace, or a `using` one file relies on from another, break the group. If a new
# file breaks its group, rename its helper, or build the file on its own with one line in the
# CMakeLists.txt that holds its program (tests/CMakeLists.txt for tests):
#   qiv_unity_exclude(<target> <file relative to the source root>...)
# To see plain per-file errors, configure with -DQIV_UNITY=OFF.
function(qiv_unity target)
  if(NOT QIV_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  list(LENGTH srcs n)
  math(EXPR wanted "(${n} + 11) / 12")
  set(groups 1)
  while(groups LESS wanted)
    math(EXPR groups "${groups} * 2")
  endwhile()
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MD5 hash "${rel}")
    string(SUBSTRING "${hash}" 0 7 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a unity group every file is an included one, where gcc takes a class with a base or member
  # from an anonymous namespace (a test fixture) for a header's mistake.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# qiv_unity_exclude(<target> <file relative to the source root>...): builds the files on their own.
function(qiv_unity_exclude target)
  foreach(rel IN LISTS ARGN)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${rel} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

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
  # them from the modules' own dependencies, as it does from static ones. The sanitizers' data
  # holds millions of pointers to relocate at every start: packed, they load faster.
  add_link_options(-Wl,--copy-dt-needed-entries -Wl,-z,pack-relative-relocs)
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
  qiv_unity(${target})
endfunction()

# qiv_test(<executable> DIR <folder under tests> DEPS <targets...>)
# One test executable per tests/<folder>, from every *_test.cpp in it; every gtest case is one
# ctest test. Each runs in a network namespace of its own (scripts/in-own-netns): tests that bind
# the console's fixed ports (SIP's 5060, discovery, the web ports), start the backend or send to
# the speakers' multicast groups never meet another test's sockets, so they need no lock.
#
# What a test uses decides what runs beside it; scripts/test hands ctest the slots:
#   (default)  the test computes: it takes one `cpu` slot, one per build job.
#   PROCESS    it mostly waits on real time (a broker, the backend, an encoder, a call, a browser):
#              it takes a `waiting` slot, and many run at once (QIV_TEST_WAITING in scripts/test).
#   REALTIME   it measures real-time rates or levels: a `cpu` slot like a computing test, so the
#              machine is never loaded past its cores by tests that compute.
#   SERIAL     it starts the whole backend and waits on its timers, which a loaded machine starves:
#              nothing runs beside it.
#   SLOW       it runs for minutes (many starts of the backend, floods measured by thread counts
#              and memory): nothing beside it, a longer time-out and the label "slow"
#              (`ctest -LE slow` leaves them out).
# Register a group with one line in tests/CMakeLists.txt, e.g. for a new process test:
#   qiv_test_kind(test_runtime PROCESS "FooProcess.*")
# The filter is a gtest filter of positive patterns (':' between them). LOCK <name> adds a ctest
# lock for tests that share something a network namespace does not separate (processes found
# by name, a fixed file). A test matched by several groups belongs to the first of SERIAL,
# REALTIME, PROCESS (locked groups before unlocked ones). The keywords REALTIME, SERIAL and
# FIXED_PORTS (now the same as PROCESS) of qiv_test() register groups too.
# Labels follow the kind (compute, process, realtime, serial): `ctest -L process` runs those.
function(qiv_test name)
  cmake_parse_arguments(T "" "DIR;REALTIME;FIXED_PORTS;SERIAL;PROCESS;SLOW" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qiv_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <gtest/gtest.h>)
  qiv_unity(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/in-own-netns)
  foreach(kind SERIAL SLOW REALTIME PROCESS)
    if(T_${kind})
      qiv_test_kind(${name} ${kind} "${T_${kind}}")
    endif()
  endforeach()
  if(T_FIXED_PORTS)
    qiv_test_kind(${name} PROCESS "${T_FIXED_PORTS}")
  endif()
  # Discovery waits for the end of the folder's CMakeLists.txt, which may add groups after this.
  # (DEFER reads its arguments when it runs: the name goes in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _qiv_test_discover [[${name}]])")
endfunction()

# qiv_test_kind(<executable> <PROCESS|LONG|REALTIME|SERIAL|SLOW> "<gtest filter>" [LOCK <name>])
function(qiv_test_kind name kind filter)
  cmake_parse_arguments(K "" "LOCK" "" ${ARGN})
  if(NOT kind MATCHES "^(PROCESS|REALTIME|SERIAL|SLOW|LONG)$")
    message(FATAL_ERROR "qiv_test_kind: unknown kind ${kind}")
  endif()
  if(filter MATCHES "-" OR filter STREQUAL "")
    message(FATAL_ERROR "qiv_test_kind: \"${filter}\" must hold positive patterns only")
  endif()
  set_property(GLOBAL APPEND PROPERTY QIV_TEST_GROUPS_${name} "${kind}|${K_LOCK}|${filter}")
endfunction()

# Discovers the tests of one executable, one gtest_discover_tests per group, and gives each
# group its slots, lock and label through a file ctest reads after the discovered lists.
function(_qiv_test_discover name)
  # Every test's environment, one entry per line: programs that change the machine are refused.
  set(env
      QIV_NO_SYSTEM_CHANGES=1)
  get_property(groups GLOBAL PROPERTY QIV_TEST_GROUPS_${name})
  set(ordered "")
  foreach(kind SERIAL SLOW LONG REALTIME PROCESS)
    foreach(locked TRUE FALSE)
      foreach(g IN LISTS groups)
        string(REPLACE "|" ";" parts "${g}")
        list(GET parts 0 k)
        list(GET parts 1 lock)
        if(k STREQUAL kind AND ((locked AND lock) OR (NOT locked AND NOT lock)))
          list(APPEND ordered "${g}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(APPEND ordered "COMPUTE||")
  set(taken "")
  set(script "")
  set(n 0)
  foreach(g IN LISTS ordered)
    string(REPLACE "|" ";" parts "${g}")
    list(GET parts 0 kind)
    list(GET parts 1 lock)
    list(GET parts 2 filter)
    if(kind STREQUAL "COMPUTE")
      set(filter "*")
    endif()
    set(own "${filter}")
    if(taken)
      string(APPEND filter "-${taken}")
    endif()
    math(EXPR n "${n} + 1")
    set(list_var "qiv_${name}_${n}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         TEST_LIST ${list_var})
    string(TOLOWER "${kind}" label)
    if(kind STREQUAL "LONG")
      set(label process)
    endif()
    set(props "TIMEOUT 300 LABELS ${label} ENVIRONMENT \"${env}\"")
    # ctest starts the costlier tests first: a long walk started last would run on alone.
    if(kind STREQUAL "LONG")
      string(APPEND props " COST 1000")
    elseif(kind STREQUAL "PROCESS" OR kind STREQUAL "SLOW")
      string(APPEND props " COST 100")
    elseif(kind STREQUAL "REALTIME")
      string(APPEND props " COST 50")
    endif()
    if(kind STREQUAL "SERIAL")
      string(APPEND props " RUN_SERIAL TRUE")
    elseif(kind STREQUAL "SLOW")
      string(APPEND props " TIMEOUT 900 RUN_SERIAL TRUE")
    elseif(kind STREQUAL "LONG")
      # A waiting test whose walk is long by nature: beside the others, with more time.
      string(APPEND props " TIMEOUT 900 RESOURCE_GROUPS waiting:1")
    elseif(kind STREQUAL "PROCESS")
      string(APPEND props " RESOURCE_GROUPS waiting:1")
    else()
      string(APPEND props " RESOURCE_GROUPS cpu:1")
    endif()
    if(lock)
      string(APPEND props " RESOURCE_LOCK ${lock}")
    endif()
    string(APPEND script "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES ${props})\nendif()\n")
    if(taken)
      string(APPEND taken ":${own}")
    else()
      set(taken "${own}")
    endif()
  endforeach()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_kinds.cmake")
  file(WRITE "${file}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
