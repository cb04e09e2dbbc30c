# Runs a VI from a file the way the README's "Running a VI" says: the
# test-file writer makes C:\apps\sum.vi, C:\tb-rt.ini names it in
# AutoLaunchVIs, and rtcore loads it, runs its compiled code (it prints the
# sum of its two saved inputs) and, asked to quit with SIGTERM, closes it
# and shuts down with nothing left allocated.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/board/tb-rt/system ${WORKDIR}/board/apps)
file(COPY_FILE ${QVAPP} ${WORKDIR}/board/tb-rt/system/qvapp.rsc)
execute_process(COMMAND ${PYTHON} ${SOURCE}/tools/vifile vi ${SOURCE}/tests/vis/sum.json
  ${WORKDIR}/board/apps/sum.vi RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "the test-file writer could not write sum.vi")
endif()
file(WRITE ${WORKDIR}/board/tb-rt.ini "[qvrt]\ndebugging=True\nAutoLaunchVIs=\"C:\\apps\\sum.vi\"\n")

include(${CMAKE_CURRENT_LIST_DIR}/rtcore_output.cmake)
# The VI starts during start-up: its line may come before or after the main
# loop's.
run_rtcore_until("sum.vi: " "rtcore: main loop running")

if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rtcore exited with ${rc}")
endif()
expect_in_order("sum.vi: 42" "rtcore: quit requested by a signal" "AppQuit: quitting"
  "Recovered 0 AZ Hdls for 0 bytes." "Recovered 0 DS Hdls for 0 bytes." "rtcore: stopped")
expect_in_order("rtcore: main loop running" "rtcore: quit requested by a signal")
expect_absent("can't load vi")
