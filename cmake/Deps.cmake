# Every outside library the build uses, found once under one plain name.
# Modules link these names and never search for packages themselves; a new
# dependency is added here and to scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Start-up: every shared library costs each start of the program its
# mapping, relocations and page faults, about a tenth of a millisecond to
# one each here. The small ones are therefore linked from the static
# archives their -dev packages ship (all under permissive licences: public
# domain, MIT, BSD, Apache-2.0, BSL, zlib's, the libpng and IJG licences);
# zlib too, although libraries loaded on first use (libcurl, libarchive)
# bring their shared copy along: they share no state with ours. LGPL ones
# (libxcrypt) stay shared and are loaded on first use. The price: a
# security update of one of them needs a rebuild of the program. OFF links
# them all shared.
option(KR_STATIC_DEPS "Link the small leaf libraries from their static archives" ON)
set(Boost_USE_STATIC_LIBS ${KR_STATIC_DEPS})
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)  # Boost::headers, Boost::json, Boost::url

# kr_pkg(<NAME> <pkg-config module>): the imported target PkgConfig::<NAME>.
macro(kr_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
endmacro()

# kr_pkg_static(<NAME> <pkg-config module>): the same target, linking the
# libraries of its pkg-config --static list that KR_STATIC_NAMES names from
# their archives and the others as they are, unless KR_STATIC_DEPS is OFF.
set(KR_STATIC_NAMES sqlite3 re2 utf8proc cjose jansson gumbo cmark-gfm cmark-gfm-extensions jpeg png16 webp gif pugixml z)
function(kr_pkg_static name module)
  if(NOT KR_STATIC_DEPS)
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    return()
  endif()
  pkg_check_modules(${name} REQUIRED ${module})
  set(archives)
  set(others)
  foreach(lib IN LISTS ${name}_STATIC_LIBRARIES)
    if(lib IN_LIST KR_STATIC_NAMES)
      string(MAKE_C_IDENTIFIER "KR_ARCHIVE_${lib}" var)
      find_library(${var} NAMES lib${lib}.a HINTS ${${name}_LIBRARY_DIRS} REQUIRED)
      if(NOT TARGET kr_archive::${lib})
        add_library(kr_archive::${lib} STATIC IMPORTED GLOBAL)
        set_target_properties(kr_archive::${lib} PROPERTIES IMPORTED_LOCATION ${${var}})
      endif()
      list(APPEND archives kr_archive::${lib})
    elseif(NOT lib IN_LIST others)
      list(APPEND others ${lib})
    endif()
  endforeach()
  # The archives need the shared libraries after them: the linker drops a
  # shared library that nothing before it uses (--as-needed, the default
  # outside the sanitizer build), and CMake orders a library after the
  # archives only where they name it as theirs.
  foreach(archive IN LISTS archives)
    set_property(TARGET ${archive} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${others})
  endforeach()
  # A module's archives may refer to one another in either direction.
  list(LENGTH archives n)
  if(n GREATER 1)
    string(REPLACE ";" "," group "${archives}")
    set(archives "$<LINK_GROUP:RESCAN,${group}>")
  endif()
  set(link ${archives} ${others})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_CFLAGS_OTHER}"
    INTERFACE_LINK_OPTIONS "${${name}_STATIC_LDFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${link}")
endfunction()

kr_pkg_static(SQLITE3 sqlite3)
kr_pkg_static(RE2 re2)
kr_pkg(CURL libcurl)
# The program includes OpenSSL's and cjose's headers but links neither: it
# loads libcrypto (util/crypto_lib.h) and libcjose (sso/jose.cpp) on first
# use, as it does libxcrypt (store/password.cpp), whose header is in the
# default path. CJOSE and JANSSON are for the tests, which sign tokens
# themselves.
kr_pkg(CRYPTO libcrypto)
kr_pkg(SSL libssl)
kr_pkg_static(UTF8PROC libutf8proc)
kr_pkg_static(CJOSE cjose)
kr_pkg_static(JANSSON jansson)
kr_pkg_static(GUMBO gumbo)
kr_pkg_static(CMARK_GFM libcmark-gfm)
kr_pkg_static(JPEG libjpeg)
kr_pkg_static(PNG libpng)
kr_pkg_static(WEBP libwebp)
kr_pkg_static(GIF libgif)
kr_pkg_static(PUGIXML pugixml)
kr_pkg(ARCHIVE libarchive)
kr_pkg_static(ZLIB zlib)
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
# cctz's headers only: cron loads the library on first use (cron/cron.cpp).
find_path(KR_CCTZ_INCLUDE NAMES cctz/time_zone.h REQUIRED)
add_library(cctz::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(cctz::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KR_CCTZ_INCLUDE})
if(KR_STATIC_DEPS)
  # The static list of libcmark-gfm holds the extensions' archive already.
  add_library(cmark_gfm::extensions INTERFACE IMPORTED GLOBAL)
else()
  kr_lib(cmark_gfm::extensions cmark-gfm-extensions cmark-gfm-core-extensions.h)
endif()
target_link_libraries(cmark_gfm::extensions INTERFACE PkgConfig::CMARK_GFM)

if(KR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KR_BENCH)
  find_package(benchmark REQUIRED)
endif()

# kr_heap: the allocator of the program, its tests and the benchmarks that
# stand for it. A page render, a script run or an API answer makes and frees
# tens of thousands of small blocks (JSON values, strings, the script
# engine's buffers); with glibc's allocator a sixth of a script run went to
# malloc and free, and with mimalloc the run takes an eighth less time.
# Linked ahead of libc, it serves every malloc of the process, the script
# engine's included. The sanitizer and fuzz builds keep glibc's, which their
# runtimes replace.
add_library(kr_heap INTERFACE)
if(NOT KR_SANITIZE AND NOT KR_FUZZ)
  find_library(KR_MIMALLOC NAMES mimalloc REQUIRED)
  # Nothing calls it by name, so a linker that drops unused libraries must
  # keep it all the same.
  set(CMAKE_LINK_LIBRARY_USING_KR_KEEP "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
  set(CMAKE_LINK_LIBRARY_USING_KR_KEEP_SUPPORTED TRUE)
  target_link_libraries(kr_heap INTERFACE "$<LINK_LIBRARY:KR_KEEP,${KR_MIMALLOC}>")
  # Its calloc of large blocks writes every page (src/util/mimalloc/calloc.cpp
  # says why it is replaced); in each program, ahead of every library.
  find_path(KR_MIMALLOC_INCLUDE mimalloc.h REQUIRED)
  add_library(kr_heap_calloc OBJECT ${PROJECT_SOURCE_DIR}/src/util/mimalloc/calloc.cpp)
  target_include_directories(kr_heap_calloc PRIVATE ${PROJECT_SOURCE_DIR}/src ${KR_MIMALLOC_INCLUDE})
  target_sources(kr_heap INTERFACE $<TARGET_OBJECTS:kr_heap_calloc>)
  target_link_libraries(kr_heap INTERFACE kr_util)
endif()
