# The pitch library for other programs: the sources of kelpix_pitch built
# again as a versioned shared library (libkelpix-pitch.so.1), installed with
# its headers, a pkg-config file (kelpix-pitch.pc) and a CMake package
# (find_package(KelpixPitch) gives KelpixPitch::pitch). Included from
# pitch/CMakeLists.txt once kelpix_pitch is defined; the static library stays
# what the tree links.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Raise the SOVERSION with every incompatible change of the installed headers.
set(KELPIX_PITCH_VERSION 1.0.0)
set(KELPIX_PITCH_SOVERSION 1)

# Same sources, options and definitions as the static library, so that both
# compute the same results.
get_target_property(_pitch_sources kelpix_pitch SOURCES)
add_library(kelpix_pitch_shared SHARED ${_pitch_sources})
add_library(KelpixPitch::pitch ALIAS kelpix_pitch_shared)
foreach(_property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES)
  get_target_property(_value kelpix_pitch ${_property})
  if(_value)
    set_property(TARGET kelpix_pitch_shared PROPERTY ${_property} ${_value})
  endif()
endforeach()
target_include_directories(kelpix_pitch_shared PUBLIC
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include/pitch>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kelpix>)
target_link_libraries(kelpix_pitch_shared PUBLIC m)
# The headers are written for the C++ standard the tree uses.
target_compile_features(kelpix_pitch_shared PUBLIC cxx_std_20)
set_target_properties(kelpix_pitch_shared PROPERTIES
  OUTPUT_NAME kelpix-pitch EXPORT_NAME pitch
  VERSION ${KELPIX_PITCH_VERSION} SOVERSION ${KELPIX_PITCH_SOVERSION})

# Sanitizer and fuzz builds test these sources through the static library;
# they build the shared one only when asked (--target kelpix_pitch_shared).
set(_optional "")
if(KELPIX_SANITIZE OR KELPIX_FUZZ)
  set_target_properties(kelpix_pitch_shared PROPERTIES EXCLUDE_FROM_ALL ON)
  set(_optional OPTIONAL)
endif()

install(TARGETS kelpix_pitch_shared EXPORT KelpixPitchTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT pitch NAMELINK_COMPONENT pitch-dev ${_optional}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelpix)
# Every header of pitch/ as it is at install time, except the test hooks and
# the implementation fragments (*_impl.h, included by one source file).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/pitch/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelpix/pitch
  COMPONENT pitch-dev FILES_MATCHING PATTERN "*.h" PATTERN "*_testing.h" EXCLUDE PATTERN "*_impl.h" EXCLUDE)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KelpixPitch)
install(EXPORT KelpixPitchTargets NAMESPACE KelpixPitch:: DESTINATION ${_cmake_dir} COMPONENT pitch-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelpixPitchConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KelpixPitchConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KelpixPitchConfigVersion.cmake
  VERSION ${KELPIX_PITCH_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KelpixPitchConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KelpixPitchConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT pitch-dev)

# The pkg-config file finds its prefix from its own place, so that it stays
# right under any prefix given at install time (cmake --install --prefix).
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELPIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up /root/${_pc_dir} /root)
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(KELPIX_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelpix-pitch.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelpix-pitch.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelpix-pitch.pc DESTINATION ${_pc_dir} COMPONENT pitch-dev)
