# Writes a header that names the source revision, rewriting it only when
# its content changes so that an unchanged revision rebuilds nothing.
#
# Inputs: SOURCE_DIR, OUTPUT, PROJECT_VERSION.
find_package(Git QUIET)
set(revision "")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_failed)
  if(git_failed)
    set(revision "")
  endif()
endif()
# Outside a git checkout (a source archive, say) the revision is unknown.
if(NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${revision}" revision_length)
if(NOT revision_length EQUAL 40)
  message(FATAL_ERROR "unexpected revision '${revision}'")
endif()

set(content "// Generated at build time; do not edit.
#pragma once

#define VEXLO_VERSION_STRING \"${PROJECT_VERSION}+${revision}\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old_content)
else()
  set(old_content "")
endif()
if(NOT old_content STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
