# kelpix_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# Builds a GoogleTest executable and registers it as one CTest test.
# Labels: "concurrent" tests also run under ThreadSanitizer; "sound" tests
# need the sound server fixture.
function(kelpix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;FIXTURES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS}"
    ENVIRONMENT "KELPIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELPIX_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300)
  endif()
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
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
