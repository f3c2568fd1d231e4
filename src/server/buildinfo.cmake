# Writes OUT with the source revision of SRC and whether its tree has
# uncommitted changes; the file is only touched when that changes.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(modified "false")
if(rev)
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE st OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(st)
    set(modified "true")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "// Generated at build time.
#include \"server/buildinfo.h\"
namespace kr::server {
const char* const kBuildRevision = \"${rev}\";
const char* const kBuildModified = \"${modified}\";
}  // namespace kr::server
" @ONLY)
