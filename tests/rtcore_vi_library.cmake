# Runs a VI hierarchy from a VI library the way a user deploys one:
# C:\apps\demo.qvar holds top.vi (compressed, top-level) and sub.vi
# (stored), sub.vi calls leaf.vi, which only C:\searchA on the search path
# holds; C:\tb-rt.ini names top.vi in AutoLaunchVIs. rtcore loads the three
# and runs top.vi, which calls sub.vi, which calls leaf.vi: top.vi's line
# shows each VI's result built on its callee's, and, asked to quit with
# SIGTERM, rtcore shuts down with nothing left
# allocated. Run again with every entry expanded into a temporary file: the
# same, and no temporary file is left.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system ${WORKDIR}/board/apps ${WORKDIR}/board/searchA)
file(COPY_FILE ${QVAPP} ${WORKDIR}/board/tb-rt/system/qvapp.rsc)
# The three VIs' code, from the tests' code generator: top.vi calls sub.vi,
# which calls leaf.vi, and top.vi prints what each computed.
execute_process(COMMAND ${DEMOVIS} ${WORKDIR} RESULT_VARIABLE made_code)
if(NOT made_code EQUAL 0)
  message(FATAL_ERROR "the code generator could not write the demo's code blocks")
endif()
# A VI: its own a (and b) and a sum; a caller also gets the callee's data
# space at 0x220 (a VIDS link) and a node record at 0x230 for the call.
function(vi_desc out name a b sub at)
  set(links "")
  set(dslinks "")
  set(callee "")
  if(sub)
    set(links "{\"class\": \"QVIN\", \"name\": \"${sub}\", \"places\": [312], \"td\": {\"code\": \"ConPane\"}, \"path\": {\"type\": 0, \"names\": [${at}]}}")
    set(dslinks "{\"class\": \"VIDS\", \"name\": \"${sub}\", \"places\": [544]}")
    set(callee ", {\"name\": \"link\", \"td\": \"U32\", \"at\": 544},
      {\"name\": \"node\", \"at\": 560, \"td\": {\"code\": \"Cluster\", \"elems\": [\"U32\", \"U32\", \"U32\", \"U32\", \"U32\", \"U32\", \"U32\", \"U32\"]}}")
  endif()
  string(REGEX REPLACE "\\.vi$" "" base "${name}")
  file(READ ${WORKDIR}/${base}.entries entries)
  set(${out} "{\"type\": \"QVIN\", \"creator\": \"QUEN\", \"vis\": [{\"name\": \"${name}\", \"kind\": 2, \"exec_system\": 1,
    \"code\": {\"block\": \"${WORKDIR}/${base}.bin\", \"entries\": {${entries}}},
    \"dataspace\": {\"elements\": [{\"name\": \"a\", \"td\": \"I32\", \"default\": ${a}}, {\"name\": \"b\", \"td\": \"I32\", \"default\": ${b}},
                                 {\"name\": \"sum\", \"td\": \"I32\"}, {\"name\": \"fromSub\", \"td\": \"I32\"},
                                 {\"name\": \"fromLeaf\", \"td\": \"I32\"}${callee}]},
    \"links\": {\"vi\": {\"entries\": [${links}]}, \"ds\": {\"entries\": [${dslinks}]}}}]}" PARENT_SCOPE)
endfunction()
vi_desc(top top.vi 7 0 sub.vi "\"C\", \"apps\", \"demo.qvar\", \"sub.vi\"")
vi_desc(sub sub.vi 30 0 leaf.vi "\"C\", \"apps\", \"demo.qvar\", \"leaf.vi\"")
vi_desc(leaf leaf.vi 1000 300 "" "")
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
  run_rtcore_until("top.vi: " "rtcore: main loop running")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rtcore exited with ${rc} (limit ${limit})")
  endif()
  expect_in_order("top.vi: 1337, sub.vi: 1330, leaf.vi: 1300" "rtcore: quit requested by a signal" "AppQuit: quitting"
    "Recovered 0 AZ Hdls for 0 bytes." "Recovered 0 DS Hdls for 0 bytes." "rtcore: stopped")
  expect_absent("can't load vi")
  file(GLOB_RECURSE left ${WORKDIR}/board/uarc*)
  if(left)
    message(FATAL_ERROR "temporary files left (limit ${limit}): ${left}")
  endif()
endforeach()
