# The database fixture of a test run: its setup test starts one MongoDB test server for the whole
# run and writes the server's URI to a file here; its cleanup test stops it (testing/).
set(KUVO_MONGO_RUN_DIR ${CMAKE_BINARY_DIR}/testing/mongo-run)

# kuvo_add_tests(<test binary> [DATABASE])
#
# Registers every test case of a GoogleTest binary with ctest. DATABASE: its tests use the
# database, so they run against the run's one test server instead of each starting its own (a
# JVM per test process, since every test case is a process of its own under ctest).
function(kuvo_add_tests target)
  cmake_parse_arguments(ARG "DATABASE" "" "" ${ARGN})
  set(props TIMEOUT 300)
  if(ARG_DATABASE)
    list(APPEND props FIXTURES_REQUIRED kuvo_mongo ENVIRONMENT KUVO_MONGO_URI_FILE=${KUVO_MONGO_RUN_DIR}/uri)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kuvo_package(NAME <target> [DATABASE] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One folder is one static library: every .cpp beside the CMakeLists.txt except *_test.cpp.
# The *_test.cpp files of the folder build into one test binary, <target>_test (DATABASE: its
# tests use the database, see kuvo_add_tests).
function(kuvo_package)
  cmake_parse_arguments(ARG "DATABASE" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  if(KUVO_TESTS AND tests)
    add_executable(${ARG_NAME}_test ${tests})
    target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(KUVO_TSAN)
      target_sources(${ARG_NAME}_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/tsan/suppressions.cpp)
      # g++ 12 at -O1 takes the move of a short std::string made by operator+ (the tests'
      # std::string(n, 'a') + "x") for a copy past the end of its inline buffer, a false report
      # that g++ 13 no longer makes; in the tests it stays a warning instead of stopping the build.
      target_compile_options(${ARG_NAME}_test PRIVATE -Wno-error=array-bounds)
    endif()
    set(database)
    if(ARG_DATABASE)
      set(database DATABASE)
    endif()
    kuvo_add_tests(${ARG_NAME}_test ${database})
  endif()
endfunction()
