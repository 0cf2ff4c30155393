# Lays out a temporary installation and makes two requests through it: the
# first answered by vexlo-ipc, the second from the cache entry it wrote.
#
# Inputs: LIBRARY, IPC, REQUEST (built files), WORK_DIR (wiped first).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bin ${WORK_DIR}/lib ${WORK_DIR}/root/cache ${WORK_DIR}/root/locks)
file(COPY_FILE ${LIBRARY} ${WORK_DIR}/lib/libvexlo.so.1)
file(COPY ${IPC} DESTINATION ${WORK_DIR}/lib)
file(COPY ${REQUEST} DESTINATION ${WORK_DIR}/bin)
file(WRITE ${WORK_DIR}/root/grants
  "# capability value1 value2 value3 text1 text2 note\n"
  "demo.reader 7 2 1 demo-user - granted by the demo grants file\n")

message("Installation laid out in ${WORK_DIR}:
  lib/libvexlo.so.1, lib/vexlo-ipc   (the library with its internal executable)
  bin/vexlo-request
  root/grants, root/cache/, root/locks/   (VEXLO_CACHED_LICENSES_LOCATION=root)
")

function(count_entries out)
  file(GLOB entries RELATIVE ${WORK_DIR}/root/cache ${WORK_DIR}/root/cache/*)
  list(LENGTH entries count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

function(run_request title)
  message("== ${title}\n$ vexlo-request --data seat-1 demo.reader demo-host")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=VEXLO_INT_TEST_MODE --unset=VEXLO_GRANTS_FILE
            VEXLO_CACHED_LICENSES_LOCATION=${WORK_DIR}/root
            ${WORK_DIR}/bin/vexlo-request --data seat-1 demo.reader demo-host
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "vexlo-request failed (${failed})")
  endif()
endfunction()

run_request("First request: the cache is empty, so the library starts vexlo-ipc")
count_entries(after_first)
if(NOT after_first EQUAL 1)
  message(FATAL_ERROR "vexlo-ipc should have written one cache entry, found ${after_first}")
endif()
message("(vexlo-ipc wrote one cache entry)\n")

run_request("Second request: the same again")
count_entries(after_second)
if(NOT after_second EQUAL 1)
  message(FATAL_ERROR "the second request started vexlo-ipc again instead of using the cache")
endif()
message("(answered from the cache entry: vexlo-ipc did not run, no new entry)")
