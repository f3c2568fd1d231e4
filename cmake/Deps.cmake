# Every outside library the build uses, found once under one plain name.
# Modules link these names and never search for packages themselves; a new
# dependency is added here and to scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)  # Boost::headers, Boost::json, Boost::url

# kr_pkg(<NAME> <pkg-config module>): the imported target PkgConfig::<NAME>.
macro(kr_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
endmacro()

kr_pkg(SQLITE3 sqlite3)
kr_pkg(RE2 re2)
kr_pkg(CURL libcurl)
kr_pkg(CRYPTO libcrypto)
kr_pkg(SSL libssl)
kr_pkg(CRYPT libxcrypt)
kr_pkg(UTF8PROC libutf8proc)
kr_pkg(CJOSE cjose)
kr_pkg(JANSSON jansson)
kr_pkg(GUMBO gumbo)
kr_pkg(CMARK_GFM libcmark-gfm)
kr_pkg(JPEG libjpeg)
kr_pkg(PNG libpng)
kr_pkg(WEBP libwebp)
kr_pkg(GIF libgif)
kr_pkg(PUGIXML pugixml)
kr_pkg(ARCHIVE libarchive)
kr_pkg(ZLIB zlib)
kr_pkg(MOZJS mozjs-102)

# Two Debian packages ship no pkg-config file; they get imported targets of
# their own.
# kr_lib(<target> <library> <header>)
function(kr_lib target library header)
  string(MAKE_C_IDENTIFIER ${target} var)
  find_library(${var}_LIBRARY NAMES ${library} REQUIRED)
  find_path(${var}_INCLUDE NAMES ${header} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE})
endfunction()
kr_lib(cctz::cctz cctz cctz/time_zone.h)
kr_lib(cmark_gfm::extensions cmark-gfm-extensions cmark-gfm-core-extensions.h)
target_link_libraries(cmark_gfm::extensions INTERFACE PkgConfig::CMARK_GFM)

if(KR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KR_BENCH)
  find_package(benchmark REQUIRED)
endif()
