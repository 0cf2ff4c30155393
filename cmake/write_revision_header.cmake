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
  # A source archive unpacked inside some other checkout must not take that
  # checkout's revision: the sources must be the top of the work tree.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top_level
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_level)
    file(REAL_PATH "${top_level}" top_level)
  endif()
  if(git_failed OR NOT top_level STREQUAL source_real)
    set(revision "")
  endif()
endif()
# Outside a git checkout (a source archive, say) the revision is unknown.
if(NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
# The version string carries 40 digits; a longer object name (SHA-256
# repositories) is abbreviated to its first 40.
string(SUBSTRING "${revision}" 0 40 revision)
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
