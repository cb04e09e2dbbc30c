# Runs a VI hierarchy from a VI library the way a user deploys one:
# C:\apps\demo.qvar holds top.vi (compressed, top-level) and sub.vi
# (stored), sub.vi calls leaf.vi, which only C:\searchA on the search path
# holds; C:\tb-rt.ini names top.vi in AutoLaunchVIs. rtcore loads the three
# (top.vi, runnable only with both below it, runs sum.vi's code and prints
# its sum) and, asked to quit with SIGTERM, shuts down with nothing left
# allocated. Run again with every entry expanded into a temporary file: the
# same, and no temporary file is left.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system ${WORKDIR}/board/apps ${WORKDIR}/board/searchA)
file(COPY_FILE ${QVAPP} ${WORKDIR}/board/tb-rt/system/qvapp.rsc)
set(vis ${SOURCE}/tests/vis)
function(vi_desc out name code sub at)
  set(links "")
  if(sub)
    set(links "{\"class\": \"QVIN\", \"name\": \"${sub}\", \"places\": [312], \"td\": {\"code\": \"ConPane\"}, \"path\": {\"type\": 0, \"names\": [${at}]}}")
  endif()
  set(${out} "{\"type\": \"QVIN\", \"creator\": \"QUEN\", \"vis\": [{\"name\": \"${name}\", \"kind\": 2, \"exec_system\": 1,
    \"code\": {\"c\": \"${vis}/${code}\"},
    \"dataspace\": {\"elements\": [{\"name\": \"a\", \"td\": \"I32\", \"default\": 40}, {\"name\": \"b\", \"td\": \"I32\", \"default\": 2},
                                 {\"name\": \"sum\", \"td\": \"I32\"}]},
    \"links\": {\"vi\": {\"entries\": [${links}]}, \"ds\": {\"entries\": []}}}]}" PARENT_SCOPE)
endfunction()
vi_desc(top top.vi sum.c sub.vi "\"C\", \"apps\", \"demo.qvar\", \"sub.vi\"")
vi_desc(sub sub.vi sum.c leaf.vi "\"C\", \"apps\", \"demo.qvar\", \"leaf.vi\"")
vi_desc(leaf leaf.vi sum.c "" "")
file(WRITE ${WORKDIR}/demo.json "{\"entries\": [
  {\"name\": \"top.vi\", \"id\": 1, \"top_level\": true, \"vi\": ${top}},
  {\"name\": \"sub.vi\", \"id\": 2, \"stored\": true, \"vi\": ${sub}}]}")
file(WRITE ${WORKDIR}/leaf.json "${leaf}")
execute_process(COMMAND ${PYTHON} ${SOURCE}/tools/vifile archive ${WORKDIR}/demo.json ${WORKDIR}/board/apps/demo.qvar
  RESULT_VARIABLE made_lib)
execute_process(COMMAND ${PYTHON} ${SOURCE}/tools/vifile vi ${WORKDIR}/leaf.json ${WORKDIR}/board/searchA/leaf.vi
  RESULT_VARIABLE made_leaf)
if(NOT made_lib EQUAL 0 OR NOT made_leaf EQUAL 0)
  message(FATAL_ERROR "the test-file writer could not write the library or leaf.vi")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/rtcore_output.cmake)
foreach(limit default 0)
  set(ini "[qvrt]\ndebugging=True\nAutoLaunchVIs=\"C:\\apps\\demo.qvar\\top.vi\"\nviSearchPath=\"<foundvi>:\\;C:\\searchA\"\n")
  if(NOT limit STREQUAL "default")
    string(APPEND ini "maxVISizeForMemoryUncompress=${limit}\n")
  endif()
  file(WRITE ${WORKDIR}/board/tb-rt.ini "${ini}")
  run_rtcore_until("sum.vi: " "rtcore: main loop running")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rtcore exited with ${rc} (limit ${limit})")
  endif()
  expect_in_order("sum.vi: 42" "rtcore: quit requested by a signal" "AppQuit: quitting"
    "Recovered 0 AZ Hdls for 0 bytes." "Recovered 0 DS Hdls for 0 bytes." "rtcore: stopped")
  expect_absent("can't load vi")
  file(GLOB_RECURSE left ${WORKDIR}/board/uarc*)
  if(left)
    message(FATAL_ERROR "temporary files left (limit ${limit}): ${left}")
  endif()
endforeach()
