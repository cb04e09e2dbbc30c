# Starts rtcore the way the README does, lets it reach its main loop, asks it
# to quit with SIGTERM (as the user's Ctrl-C or a service manager would) and
# checks what it printed: start-up, the engine's own quit, the orderly
# shutdown with nothing left allocated, exit code 0.
#
# MODE picks the board: "file" the engine resource file QVAPP installed as
# C:\tb-rt\system\qvapp.rsc (the run script's board); "shared" the same with
# the shared folder C:\TB-RT\SYSTEM\SHARED; "nofile" no engine resource file;
# "mismatch" a resource file whose 'vers' 1 is another version (VARIANT),
# with which start-up fails.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/board)
if(NOT MODE)
  set(MODE file)
endif()
if(MODE STREQUAL "file" OR MODE STREQUAL "shared")
  file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system)
  file(COPY_FILE ${QVAPP} ${WORKDIR}/board/tb-rt/system/qvapp.rsc)
endif()
if(MODE STREQUAL "shared")
  file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system/shared)
endif()
if(MODE STREQUAL "mismatch")
  file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system)
  execute_process(COMMAND ${PYTHON} ${SOURCE}/tools/vifile qvapp ${SOURCE}/qvsource/loader/qvapp.json
    ${WORKDIR}/board/tb-rt/system/qvapp.rsc --switch vers1_other RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "the test-file writer could not write the mismatching qvapp.rsc")
  endif()
endif()
# Debug lines on, so that the engine's own quit shows.
file(WRITE ${WORKDIR}/board/tb-rt.ini "[qvrt]\ndebugging=True\n")

include(${CMAKE_CURRENT_LIST_DIR}/rtcore_output.cmake)
run_rtcore_until("rtcore: main loop running")

set(shutdown "Recovered 0 AZ Hdls for 0 bytes." "Recovered 0 DS Hdls for 0 bytes.")
if(MODE STREQUAL "mismatch")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "rtcore exited with ${rc}, not 1")
  endif()
  expect_in_order("rtcore: drive C: is the folder"
    # A final version's text has no build number: 0x06108004 and 0x06108005
    # both read "6.1".
    "Error Message =Executable version (6.1) doesn't match resource file (6.1)."
    "Check your configuration." ${shutdown} "rtcore: start-up failed")
  expect_absent("Welcome to Embedded Quenvo")
  return()
endif()

if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rtcore exited with ${rc}")
endif()
set(engine "InitCookieJar: jar = 0x" "err = 0" "rtcore: main loop running" "Welcome to Embedded Quenvo"
  "rtcore: quit requested by a signal" "AppQuit: quitting")
if(MODE STREQUAL "nofile")
  expect_in_order("rtcore: drive C: is the folder" "rtcore: memory: low region"
    "InitQV: the engine resource file qvapp.rsc cannot be opened" ${engine} ${shutdown} "rtcore: stopped")
else()
  expect_in_order("rtcore: drive C: is the folder" "rtcore: memory: low region" ${engine} ${shutdown}
    "rtcore: stopped")
  expect_absent("cannot be opened")
endif()
if(MODE STREQUAL "shared")
  expect_absent("No Tb shared path defined.")
else()
  expect_in_order("No Tb shared path defined." "rtcore: main loop running")
endif()
if(NOT IS_DIRECTORY ${WORKDIR}/board/temp)
  message(FATAL_ERROR "rtcore did not create its board folder with the temporary folder")
endif()
