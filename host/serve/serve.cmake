# kelpix serve: the web server that hosts the page. The server, its pages and
# the built-in assets (host/web, embedded at build time) form kelpix_serve; the
# command itself (serve_main.cpp) is the part kelpix-cmd-serve.so. Included
# from host/CMakeLists.txt, so the part is built beside the program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
find_package(nlohmann_json 3 REQUIRED)

# The page's files (host/web), served under their own names.
set(_web_files chart.js index.html kelpix.js practice.js style.css)
set(_web_deps "")
foreach(f ${_web_files})
  list(APPEND _web_deps ${CMAKE_CURRENT_SOURCE_DIR}/web/${f})
endforeach()
# kelpix.js is served with the control's member names written in from its
# interface table (members_js.cpp, run at build time).
add_executable(kelpix_members_js ${CMAKE_CURRENT_SOURCE_DIR}/web/members_js.cpp)
target_link_libraries(kelpix_members_js PRIVATE kelpix_control)
set(_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/web)
add_custom_command(
  OUTPUT ${_gen_dir}/kelpix.js
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen_dir}
  COMMAND kelpix_members_js ${CMAKE_CURRENT_SOURCE_DIR}/web/kelpix.js ${_gen_dir}/kelpix.js
  DEPENDS kelpix_members_js ${CMAKE_CURRENT_SOURCE_DIR}/web/kelpix.js
  COMMENT "Writing the control's members into kelpix.js"
  VERBATIM)
set(_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/serve_assets_data.cpp)
string(REPLACE ";" "|" _web_list "${_web_files}")
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/web -DOUT=${_assets_cpp}
          "-DFILES=${_web_list}" -DGENERATED=kelpix.js -DGENERATED_DIR=${_gen_dir}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  DEPENDS ${_web_deps} ${_gen_dir}/kelpix.js ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  COMMENT "Embedding the web container's assets"
  VERBATIM)

set(_d ${CMAKE_CURRENT_LIST_DIR})
add_library(kelpix_serve STATIC ${_d}/serve_assets.cpp ${_d}/serve_json.cpp ${_d}/serve_lesson.cpp
            ${_d}/serve_live.cpp ${_d}/serve_page.cpp ${_d}/serve_request.cpp ${_d}/serve_server.cpp
            ${_d}/serve_thread.cpp ${_assets_cpp})
kelpix_expose(kelpix_serve host/serve)
target_link_libraries(kelpix_serve PUBLIC PkgConfig::MHD nlohmann_json::nlohmann_json
                      kelpix_platform_com kelpix_platform_win kelpix_platform_gdi kelpix_melody Threads::Threads)

kelpix_add_part(serve ${_d}/serve_main.cpp)
target_link_libraries(kelpix_part_serve PRIVATE kelpix_serve kelpix_host)
