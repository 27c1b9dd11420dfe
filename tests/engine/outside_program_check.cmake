# Builds outside_program.cpp the way a program outside this project would be built (the
# system compiler, the engine's folder of public headers include/, the engine archive,
# pthreads), then runs it on a database written by outside_database.
#   cmake -DCXX=... -DSOURCE_DIR=... -DINCLUDE_DIR=... -DENGINE_ARCHIVE=... -DGENERATOR=... -DWORK_DIR=...
#         [-DEXTRA_FLAGS=...] -P outside_program_check.cmake
foreach(name CXX SOURCE_DIR INCLUDE_DIR ENGINE_ARCHIVE GENERATOR WORK_DIR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "${name} is not set")
  endif()
endforeach()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

run("compiling the outside program"
    "${CXX}" -std=c++20 -Wall -Wextra -Werror ${extra} -I "${INCLUDE_DIR}"
    "${SOURCE_DIR}/tests/engine/outside_program.cpp" "${ENGINE_ARCHIVE}" -lpthread
    -o "${WORK_DIR}/outside_program")
run("writing the database" "${GENERATOR}" "${WORK_DIR}/outside.bin")
run("the outside program's lookups"
    "${WORK_DIR}/outside_program" "${WORK_DIR}/outside.bin"
    10.0.0.0 Tenville 10.255.255.255 Tenville 11.0.0.0 - ::ffff:10.1.2.3 Tenville
    2001:db8::1 Docville ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff null)
