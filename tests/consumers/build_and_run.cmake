# Builds one consumer project and runs its program, as `cmake -P` with:
#   MODE       installed: install uf2kit from UF2KIT_BINARY_DIR into a prefix
#              in WORK_DIR and find it there; source: hand the consumer
#              UF2KIT_SOURCE_DIR to take in with add_subdirectory
#   CONSUMER   the consumer's source directory
#   PROGRAM    the program it builds, run without arguments
#   EXPECTED   what the program must print, with | for each line end
#   GENERATOR, CXX, LINK_FLAGS   how to build it, as uf2kit itself is built
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(configure_args -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}"
                   "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(MODE STREQUAL "installed")
  run("${CMAKE_COMMAND}" --install "${UF2KIT_BINARY_DIR}" --prefix "${WORK_DIR}/prefix")
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix")
else()
  list(APPEND configure_args "-DUF2KIT_SOURCE_DIR=${UF2KIT_SOURCE_DIR}")
endif()
run("${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${WORK_DIR}/build" -G "${GENERATOR}" ${configure_args})
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build" -j2)

execute_process(COMMAND "${WORK_DIR}/build/${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(REPLACE "|" "\n" expected "${EXPECTED}")
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} ended with ${status} and printed:\n${out}${err}\nexpected:\n${expected}")
endif()
message(STATUS "${PROGRAM}: ${out}")
