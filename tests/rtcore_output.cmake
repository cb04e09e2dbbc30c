# How the rtcore scripts run it, and what they check of its output (in
# ${out}): lines that must come in this order, and a line that must not
# come.
function(expect_in_order)
  set(at -1)
  foreach(line ${ARGN})
    string(FIND "${out}" "${line}" next)
    if(next EQUAL -1)
      message(FATAL_ERROR "missing from rtcore's output: ${line}")
    endif()
    if(NOT next GREATER at)
      message(FATAL_ERROR "out of order in rtcore's output: ${line}")
    endif()
    set(at ${next})
  endforeach()
endfunction()
function(expect_absent line)
  string(FIND "${out}" "${line}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "rtcore printed what it must not: ${line}")
  endif()
endfunction()

# Runs rtcore on ${WORKDIR}/board until its output shows the line given,
# and the second line too when one is given (or it ends, or about 45 s
# pass), then stops it with SIGTERM; its output goes to ${out}, its exit
# code to ${rc}.
macro(run_rtcore_until line)
  set(also "${line}")
  if(${ARGC} GREATER 1)
    set(also "${ARGV1}")
  endif()
  set(script [=[
"$1" > out.txt 2>&1 &
pid=$!
i=0
while [ $i -lt 450 ] && kill -0 $pid 2>/dev/null && ! { grep -q "$2" out.txt && grep -q "$3" out.txt; }; do
  sleep 0.1
  i=$((i+1))
done
kill -TERM $pid 2>/dev/null
wait $pid
]=])
  execute_process(COMMAND ${CMAKE_COMMAND} -E env RTCORE_ROOT=${WORKDIR}/board sh -c "${script}" sh ${RTCORE} "${line}" "${also}"
    WORKING_DIRECTORY ${WORKDIR} RESULT_VARIABLE rc TIMEOUT 55)
  file(READ ${WORKDIR}/out.txt out)
  message("${out}")
endmacro()
