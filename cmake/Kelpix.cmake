include(GoogleTest)

# How the cases of each test executable are listed: PRE_TEST (when ctest
# runs, again only after the executable changed) or POST_BUILD (after each
# link).
set(KELPIX_TEST_DISCOVERY PRE_TEST CACHE STRING "When the test cases are listed (PRE_TEST | POST_BUILD)")

# kelpix_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s]
#                 [FIXTURES ...] [RESOURCE_LOCK ...])
# Builds a GoogleTest executable and registers it as one CTest test, which
# the default runs use (one process a suite, so a suite's servers start
# once). Labels: "concurrent" tests also run under ThreadSanitizer; "sound"
# tests need the sound server fixture.
# Each case is also a test of its own, NAME.Suite.Case, labelled "case" and
# only that, so that `ctest -R Suite.Case` runs one case while runs by label
# leave the cases out (the default runs exclude them: -LE case).
function(kelpix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;FIXTURES;RESOURCE_LOCK" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set(_env "KELPIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELPIX_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
  set(_shared TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    list(APPEND _shared FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _shared RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()

  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${_env}" ${_shared})

  # The cases get their properties once listed: a file that ctest reads
  # after the list (ENVIRONMENT is a list itself, which the discovery's own
  # PROPERTIES would split).
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." TEST_LIST ${T_NAME}_CASES
                       DISCOVERY_MODE ${KELPIX_TEST_DISCOVERY} DISCOVERY_TIMEOUT 120)
  set(_properties "LABELS case ENVIRONMENT [==[${_env}]==]")
  foreach(_p ${_shared})
    string(APPEND _properties " [==[${_p}]==]")
  endforeach()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_case_properties.cmake)
  file(WRITE ${_file} "if(${T_NAME}_CASES)\n  set_tests_properties(\${${T_NAME}_CASES} PROPERTIES ${_properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# kelpix_expose(TARGET FOLDER...)
# TARGET, and whatever links it, sees the headers of each FOLDER (included as
# "FOLDER/name.h") and no other file of the tree: a library that includes a
# header of a folder it neither owns nor links fails to build. Each folder's
# include root is a directory under the build tree holding a link to it.
function(kelpix_expose target)
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" _name ${folder})
    set(_root ${PROJECT_BINARY_DIR}/include/${_name})
    get_filename_component(_parent ${_root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    set(_link ${_root}/${folder})
    if(IS_SYMLINK ${_link})
      file(READ_SYMLINK ${_link} _old)
      if(NOT _old STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
        file(REMOVE ${_link})  # a build tree configured from another checkout
      endif()
    endif()
    if(NOT IS_SYMLINK ${_link})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_link} SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_root}>)
  endforeach()
endfunction()
