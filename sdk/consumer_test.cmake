# Run by CTest: install the Windows tree into VORN_PREFIX, configure and
# build the consumer project in a fresh directory against that prefix only,
# with the tree's toolchain file (or, without one, its generator and
# compilers), run its host program (through VORN_EMULATOR when set) and
# check it.
foreach(v VORN_BUILD_DIR VORN_PREFIX VORN_WORK VORN_CONSUMER_SRC)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "consumer_test.cmake: ${v} not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${VORN_PREFIX} ${VORN_WORK})
run("install" ${CMAKE_COMMAND} --install ${VORN_BUILD_DIR} --prefix ${VORN_PREFIX})
foreach(f bin/vornrt.dll bin/oslayer.dll bin/regexvm.dll bin/evtcursor.dll bin/libwinpthread-1.dll
          bin/vorntrace.exe lib/libvornrt.dll.a lib/liboslayer.dll.a lib/libregexvm.dll.a
          lib/libevtcursor.dll.a include/vorn.h include/vorn_io.h include/vorn_events.h
          include/oslayer/unixsupport.h include/evtcursor/runtime_events_consumer.h
          lib/cmake/vorn/vornConfig.cmake lib/cmake/vorn/vornConfigVersion.cmake README)
  if(NOT EXISTS ${VORN_PREFIX}/${f})
    message(FATAL_ERROR "the installed SDK lacks ${f}")
  endif()
endforeach()

# Only the installed tree: no package registry, the prefix as the one
# place to look.
set(tools "")
if(VORN_TOOLCHAIN)
  list(APPEND tools -DCMAKE_TOOLCHAIN_FILE=${VORN_TOOLCHAIN})
else()
  list(APPEND tools -DCMAKE_C_COMPILER=${VORN_C_COMPILER} -DCMAKE_CXX_COMPILER=${VORN_CXX_COMPILER})
endif()
if(VORN_GENERATOR)
  list(APPEND tools -G ${VORN_GENERATOR})
endif()
run("configure" ${CMAKE_COMMAND} -S ${VORN_CONSUMER_SRC} -B ${VORN_WORK} ${tools}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${VORN_PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
file(READ ${VORN_WORK}/CMakeCache.txt cache)
string(REGEX MATCH "vorn_DIR:PATH=[^\n]*" vorn_dir "${cache}")
if(NOT vorn_dir STREQUAL "vorn_DIR:PATH=${VORN_PREFIX}/lib/cmake/vorn")
  message(FATAL_ERROR "the package was found elsewhere: ${vorn_dir}")
endif()
run("build" ${CMAKE_COMMAND} --build ${VORN_WORK})

set(cmd ${VORN_WORK}/bin/tinyhost.exe)
if(VORN_EMULATOR)
  set(cmd ${VORN_EMULATOR} ${cmd})
endif()
execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${VORN_WORK}/bin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "tinyhost: all checks passed")
  message(FATAL_ERROR "tinyhost.exe failed (${rc}):\n${out}\n${err}")
endif()
