# Every Debian dependency, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(Freetype REQUIRED)
find_package(BZip2 REQUIRED)
find_package(GIF REQUIRED)
find_package(DevIL REQUIRED)
find_package(libjpeg-turbo CONFIG REQUIRED)   # libjpeg-turbo::turbojpeg
find_package(libwebsockets CONFIG REQUIRED)   # websockets_shared (plain "websockets" is static)
find_package(RapidJSON CONFIG REQUIRED)       # header-only, no target
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG QUIET)
pkg_check_modules(CAIRO    REQUIRED IMPORTED_TARGET cairo cairo-ft cairo-png)
pkg_check_modules(GIO      REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(MHD      REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(LIBZIP   REQUIRED IMPORTED_TARGET libzip)   # libzip's CMake config is broken on Debian 12
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)

if(NOT TARGET rapidjson)
  add_library(rapidjson INTERFACE)
  target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
endif()
