# Starts rtcore the way the README does, lets it reach its main loop, asks it
# to quit with SIGTERM (as the user's Ctrl-C or a service manager would) and
# checks what it printed: start-up, the orderly shutdown, exit code 0.
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
set(script [=[
"$1" > out.txt 2>&1 &
pid=$!
i=0
while [ $i -lt 400 ] && ! grep -q "rtcore: main loop running" out.txt; do
  sleep 0.1
  i=$((i+1))
done
kill -TERM $pid
wait $pid
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env RTCORE_ROOT=${WORKDIR}/board sh -c "${script}" sh ${RTCORE}
  WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc TIMEOUT 50)
file(READ ${WORKDIR}/out.txt out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rtcore exited with ${rc}")
endif()
set(at -1)
foreach(line "rtcore: drive C: is the folder" "rtcore: memory: low region" "rtcore: main loop running"
        "rtcore: quit requested by a signal" "Recovered 0 AZ Hdls for 0 bytes." "Recovered 0 DS Hdls for 0 bytes."
        "rtcore: stopped")
  string(FIND "${out}" "${line}" next)
  if(next EQUAL -1)
    message(FATAL_ERROR "missing from rtcore's output: ${line}")
  endif()
  if(NOT next GREATER at)
    message(FATAL_ERROR "out of order in rtcore's output: ${line}")
  endif()
  set(at ${next})
endforeach()
if(NOT IS_DIRECTORY ${WORKDIR}/board/temp)
  message(FATAL_ERROR "rtcore did not create its board folder with the temporary folder")
endif()
