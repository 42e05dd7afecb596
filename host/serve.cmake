# kelpix serve: the web container. The server, its pages and the built-in
# assets (host/web, embedded at build time) form kelpix_serve; the command
# itself (serve_main.cpp) is the part kelpix-cmd-serve.so (host/CMakeLists.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(nlohmann_json 3 REQUIRED)

file(GLOB _web_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/web
     ${CMAKE_CURRENT_SOURCE_DIR}/web/*.html ${CMAKE_CURRENT_SOURCE_DIR}/web/*.js
     ${CMAKE_CURRENT_SOURCE_DIR}/web/*.css ${CMAKE_CURRENT_SOURCE_DIR}/web/*.svg)
list(SORT _web_files)
set(_web_deps "")
foreach(f ${_web_files})
  list(APPEND _web_deps ${CMAKE_CURRENT_SOURCE_DIR}/web/${f})
endforeach()
set(_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/serve_assets_data.cpp)
string(REPLACE ";" "|" _web_list "${_web_files}")
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/web -DOUT=${_assets_cpp}
          "-DFILES=${_web_list}" -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  DEPENDS ${_web_deps} ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  COMMENT "Embedding the web container's assets"
  VERBATIM)

file(GLOB _serve_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/serve*.cpp)
list(FILTER _serve_src EXCLUDE REGEX "/serve_main\\.cpp$")
add_library(kelpix_serve STATIC ${_serve_src} ${_assets_cpp})
target_include_directories(kelpix_serve PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kelpix_serve PUBLIC PkgConfig::MHD nlohmann_json::nlohmann_json
                      kelpix_platform_com kelpix_platform_win kelpix_platform_gdi kelpix_melody Threads::Threads)

kelpix_add_part(serve ${CMAKE_CURRENT_SOURCE_DIR}/serve_main.cpp)
target_link_libraries(kelpix_part_serve PRIVATE kelpix_serve kelpix_host)
