# What `cmake --install` puts beside the programs and libraries (the manual
# page, bash completion, licence and changes), and the Debian packages that
# `cpack -G DEB` makes of it:
#   kelpix               the command, its control module and platform libraries
#   libkelpix-pitch1     the pitch library (libkelpix-pitch.so.1)
#   libkelpix-pitch-dev  its headers, pkg-config file and CMake package
include(GNUInstallDirs)

# Debian wants manual pages compressed; man reads either.
find_program(KELPIX_GZIP gzip)
set(_man ${PROJECT_SOURCE_DIR}/doc/kelpix.1)
if(KELPIX_GZIP)
  set(_man_out ${PROJECT_BINARY_DIR}/doc/kelpix.1.gz)
  add_custom_command(OUTPUT ${_man_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${KELPIX_GZIP} -9 -n -c ${_man} > ${_man_out}
    DEPENDS ${_man} VERBATIM)
  add_custom_target(kelpix_man ALL DEPENDS ${_man_out})
  install(FILES ${_man_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kelpix)
else()
  install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kelpix)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelpix.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelpix COMPONENT kelpix)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kelpix)

set(KELPIX_PACKAGE_CONTACT "Kelpix developers <kelpix@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpix)
set(CPACK_PACKAGE_VENDOR "Kelpix developers")
set(CPACK_PACKAGE_CONTACT "${KELPIX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice intonation comparison for language learners")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_INSTALL_DIRECTORY kelpix)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kelpix pitch pitch-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the binaries link (dpkg-shlibdeps); the
# platform libraries are private ones in lib/kelpix.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR}/kelpix)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_KELPIX_PACKAGE_NAME kelpix)
set(CPACK_DEBIAN_KELPIX_PACKAGE_SECTION sound)
# platform/inet loads libcurl at the first download instead of linking it, so
# dpkg-shlibdeps does not see it: named here (7.85 brought the options it sets).
set(CPACK_DEBIAN_KELPIX_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# ALSA's plugins reach a sound server (PulseAudio, PipeWire); the CA
# certificates let the control download references over https.
set(CPACK_DEBIAN_KELPIX_PACKAGE_RECOMMENDS "libasound2-plugins, ca-certificates")
set(CPACK_COMPONENT_KELPIX_DESCRIPTION
  "voice intonation comparison for language learners
 Kelpix plays a reference utterance, records the learner's attempt, tracks
 the pitch of both and scores how closely the attempt's intonation follows
 the reference. The kelpix command practises, records, plays, draws and
 scores recordings, and serves a practice page on 127.0.0.1.")

set(_pitch_soversion 1)
if(TARGET kelpix_pitch_shared)
  get_target_property(_pitch_soversion kelpix_pitch_shared SOVERSION)
endif()
set(CPACK_DEBIAN_PITCH_PACKAGE_NAME libkelpix-pitch${_pitch_soversion})
set(CPACK_DEBIAN_PITCH_PACKAGE_SECTION libs)
# Its shlibs file gives programs built against it a dependency on this
# version or later (CPack adds the ldconfig scripts itself). (The platform
# libraries have no version of their own, so the library's shlibs entry is
# written here rather than generated for every library.)
set(_debian ${PROJECT_BINARY_DIR}/debian/pitch)
file(WRITE ${_debian}/shlibs
  "libkelpix-pitch ${_pitch_soversion} libkelpix-pitch${_pitch_soversion} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_PITCH_PACKAGE_CONTROL_EXTRA ${_debian}/shlibs)
set(CPACK_DEBIAN_PITCH_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PITCH_DESCRIPTION
  "Kelpix pitch tracking and intonation comparison library
 Tracks the fundamental frequency of speech and scores how closely one
 pitch contour follows another.")

set(CPACK_DEBIAN_PITCH-DEV_PACKAGE_NAME libkelpix-pitch-dev)
set(CPACK_DEBIAN_PITCH-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_PITCH-DEV_DEPENDS pitch)
set(CPACK_COMPONENT_PITCH-DEV_DESCRIPTION
  "Kelpix pitch library: development files
 Headers, pkg-config file (kelpix-pitch) and CMake package
 (find_package(KelpixPitch), target KelpixPitch::pitch).")

include(CPack)
