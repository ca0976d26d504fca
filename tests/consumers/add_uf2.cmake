# Builds the firmware project in add_uf2/ against uf2kit installed into a
# scratch prefix, as `cmake -P` with:
#   UF2KIT_BINARY_DIR   the uf2kit build to install
#   WORK_DIR            where the prefix, the project's copy and its build go
#   TOOLCHAIN           a toolchain file for a cross-compiled build, or empty
#   GENERATOR           the build tool, as uf2kit itself is built
# The UF2 the build makes must equal what the installed program makes of the
# same ELF file, and be made again when the firmware changes. Without the
# cross-compiler the run prints "SKIPPED: ..." and ends, which ctest counts
# as skipped.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

if(TOOLCHAIN)
  find_program(cross_compiler arm-none-eabi-gcc)
  if(NOT cross_compiler)
    message("SKIPPED: arm-none-eabi-gcc (Debian package gcc-arm-none-eabi) is not installed")
    return()
  endif()
  set(firmware blinky.elf)
  set(toolchain_args "--toolchain=${TOOLCHAIN}")
else()
  set(firmware blinky)
  set(toolchain_args)
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(source "${WORK_DIR}/source")
set(build "${WORK_DIR}/build")
run("${CMAKE_COMMAND}" --install "${UF2KIT_BINARY_DIR}" --prefix "${prefix}")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/add_uf2/" DESTINATION "${source}")
run("${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}" ${toolchain_args}
    "-DCMAKE_PREFIX_PATH=${prefix}")

# Builds the project and checks its UF2 against the installed program's
# output for the ELF file it built.
function(build_and_compare)
  run("${CMAKE_COMMAND}" --build "${build}")
  if(NOT EXISTS "${build}/blinky.uf2")
    message(FATAL_ERROR "the build made no blinky.uf2")
  endif()
  run("${prefix}/bin/uf2kit" -c -f SAMD51 "${build}/${firmware}" -o "${WORK_DIR}/direct.uf2")
  file(SIZE "${build}/blinky.uf2" size)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${build}/blinky.uf2"
                          "${WORK_DIR}/direct.uf2" RESULT_VARIABLE differ)
  if(differ OR size EQUAL 0)
    message(FATAL_ERROR "blinky.uf2 (${size} bytes) differs from what uf2kit makes of ${firmware}")
  endif()
endfunction()

build_and_compare()
file(SHA256 "${build}/blinky.uf2" first)
# A changed firmware: the next build makes its UF2 again.
file(READ "${source}/main.c" code)
string(REPLACE "counter = 1;" "counter = 2;" code "${code}")
file(WRITE "${source}/main.c" "${code}")
build_and_compare()
file(SHA256 "${build}/blinky.uf2" second)
if(first STREQUAL second)
  message(FATAL_ERROR "blinky.uf2 was not made again after the firmware changed")
endif()
message(STATUS "blinky.uf2 made by the build equals uf2kit's own output, before and after a change")
