# run(COMMAND...): runs one step of a consumer's build, ending the script with
# the step's output when it fails.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGV " " command)
    message(FATAL_ERROR "${command} failed (${status}):\n${out}")
  endif()
endfunction()
