# Runs PROGRAM RUNS times over, each run a process of its own, and fails with the output of the
# first run that fails.
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Run ${run} of ${RUNS} ended with ${result}:\n${output}\n${errors}")
  endif()
endforeach()
