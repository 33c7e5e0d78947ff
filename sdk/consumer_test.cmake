# Run by CTest: install the Windows tree into VORN_PREFIX and use it as a
# newcomer would, from that prefix only:
#  - configure and build the shipped example (example/) with the shipped
#    toolchain file and no other setting, run its C++ host program
#    (through VORN_EMULATOR when set) and check it; the program must not
#    start when any DLL that the runtime-DLL copy put beside it is taken
#    away, which shows that the run used those copies;
#  - find the package with a usual cross toolchain file that searches
#    packages under its roots only, pointed at the SDK as the README says;
#  - ask for unknown components and read what the package says.
cmake_minimum_required(VERSION 3.20)
foreach(v VORN_BUILD_DIR VORN_PREFIX VORN_WORK VORN_C_COMPILER VORN_CXX_COMPILER)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "consumer_test.cmake: ${v} not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${VORN_PREFIX} ${VORN_WORK})
run("install" ${CMAKE_COMMAND} --install ${VORN_BUILD_DIR} --prefix ${VORN_PREFIX})
foreach(f bin/vornrt.dll bin/oslayer.dll bin/regexvm.dll bin/evtcursor.dll bin/libwinpthread-1.dll
          bin/vorntrace.exe lib/libvornrt.dll.a lib/liboslayer.dll.a lib/libregexvm.dll.a
          lib/libevtcursor.dll.a lib/libwinpthread.dll.a include/vorn.h include/vorn_io.h
          include/vorn_events.h include/oslayer/unixsupport.h include/regexvm/strstubs.h
          include/evtcursor/runtime_events_consumer.h lib/cmake/vorn/vornConfig.cmake
          lib/cmake/vorn/vornConfigVersion.cmake README toolchain.cmake
          example/CMakeLists.txt example/tinyprims.c example/tinyhost.cpp)
  if(NOT EXISTS ${VORN_PREFIX}/${f})
    message(FATAL_ERROR "the installed SDK lacks ${f}")
  endif()
endforeach()

set(gen "")
if(VORN_GENERATOR)
  set(gen -G ${VORN_GENERATOR})
endif()
# No package registry: the SDK is the one place the package can come from.
set(no_registry -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)

# The example with the shipped toolchain file alone.
set(example ${VORN_WORK}/example)
run("configure" ${CMAKE_COMMAND} -S ${VORN_PREFIX}/example -B ${example} ${gen}
    -DCMAKE_TOOLCHAIN_FILE=${VORN_PREFIX}/toolchain.cmake -DCMAKE_BUILD_TYPE=Release ${no_registry})
file(STRINGS ${example}/CMakeCache.txt vorn_dir REGEX "^vorn_DIR:")
if(NOT vorn_dir STREQUAL "vorn_DIR:PATH=${VORN_PREFIX}/lib/cmake/vorn")
  message(FATAL_ERROR "the package was found elsewhere: ${vorn_dir}")
endif()
run("build" ${CMAKE_COMMAND} --build ${example})

set(bin ${example}/bin)
set(cmd ${bin}/tinyhost.exe)
if(VORN_EMULATOR)
  set(cmd ${VORN_EMULATOR} ${cmd})
endif()
execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${bin}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "tinyhost: all checks passed")
  file(GLOB present RELATIVE ${bin} ${bin}/*)
  message(FATAL_ERROR "tinyhost.exe failed (${rc}):\n${out}\n${err}\nbeside it: ${present}")
endif()

foreach(dll vornrt.dll oslayer.dll regexvm.dll evtcursor.dll libwinpthread-1.dll)
  if(NOT EXISTS ${bin}/${dll})
    message(FATAL_ERROR "${dll} was not copied beside tinyhost.exe")
  endif()
  file(RENAME ${bin}/${dll} ${bin}/${dll}.away)
  execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${bin}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(RENAME ${bin}/${dll}.away ${bin}/${dll})
  if(rc EQUAL 0 OR out MATCHES "all checks passed")
    message(FATAL_ERROR "tinyhost.exe ran without ${dll} beside it (${rc}): it found the DLL "
                        "elsewhere, so the run above does not show that the copy is complete")
  endif()
endforeach()
message("tinyhost.exe does not start without any one of the DLLs copied beside it")

# Finding the package.  The probe project reports what find_package(vorn
# CONFIG <PROBE_ARGS>) found.
set(probe_src ${VORN_WORK}/probe-src)
file(WRITE ${probe_src}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.20)
project(vorn_probe NONE)
separate_arguments(args UNIX_COMMAND "${PROBE_ARGS}")
find_package(vorn CONFIG ${args})
if(vorn_FOUND)
  set(found "")
  foreach(c ${args})
    if(NOT c MATCHES "^(REQUIRED|COMPONENTS|OPTIONAL_COMPONENTS)$")
      string(APPEND found " ${c}=${vorn_${c}_FOUND}")
    endif()
  endforeach()
  message(STATUS "probe: found in ${vorn_DIR},${found}")
else()
  message(STATUS "probe: not found: ${vorn_NOT_FOUND_MESSAGE}")
endif()
]=])

# A usual cross toolchain file: target roots for libraries, headers and
# packages.  With it CMAKE_PREFIX_PATH=<sdk> is looked for under the roots;
# the README gives two ways: vorn_DIR, or the SDK added to the roots.
set(usual ${VORN_WORK}/usual-toolchain.cmake)
file(WRITE ${usual} "set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER ${VORN_C_COMPILER})
set(CMAKE_CXX_COMPILER ${VORN_CXX_COMPILER})
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
")
set(usual_rooted ${VORN_WORK}/usual-rooted-toolchain.cmake)
file(WRITE ${usual_rooted} "include(${usual})
list(APPEND CMAKE_FIND_ROOT_PATH ${VORN_PREFIX})
")

set(found_here "probe: found in ${VORN_PREFIX}/lib/cmake/vorn,")
# name | toolchain | find_package arguments | expected configure output
# (a regular expression) | extra configure arguments
set(cases
  "usual, vorn_DIR|${usual}|REQUIRED COMPONENTS host regexvm|${found_here} host=TRUE regexvm=TRUE|-Dvorn_DIR=${VORN_PREFIX}/lib/cmake/vorn"
  "usual, SDK among the roots|${usual_rooted}|REQUIRED|${found_here}|-DCMAKE_PREFIX_PATH=${VORN_PREFIX}"
  "usual, prefix alone (not under the roots)|${usual}||probe: not found|-DCMAKE_PREFIX_PATH=${VORN_PREFIX}"
  "shipped, all components|${VORN_PREFIX}/toolchain.cmake|REQUIRED COMPONENTS host oslayer regexvm evtcursor systasks|${found_here} host=TRUE oslayer=TRUE regexvm=TRUE evtcursor=TRUE systasks=TRUE|"
  "shipped, an unknown one required|${VORN_PREFIX}/toolchain.cmake|REQUIRED COMPONENTS host nosuch|Reason given by package: unknown component\\(s\\): nosuch \\(the components are host, oslayer, regexvm, evtcursor, systasks\\)|"
  "shipped, two unknown, not required|${VORN_PREFIX}/toolchain.cmake|COMPONENTS nosuch host other|probe: not found: unknown component\\(s\\): nosuch, other \\(|"
  "shipped, an unknown one optional|${VORN_PREFIX}/toolchain.cmake|REQUIRED COMPONENTS host OPTIONAL_COMPONENTS nosuch|${found_here} host=TRUE nosuch=FALSE|")
set(n 0)
foreach(c IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 toolchain)
  list(GET c 2 args)
  list(GET c 3 expect)
  list(GET c 4 extra)
  set(dir ${VORN_WORK}/probe-${n})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe_src} -B ${dir} ${gen}
                          -DCMAKE_TOOLCHAIN_FILE=${toolchain} "-DPROBE_ARGS=${args}" ${no_registry} ${extra}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its messages: compare with every run of blanks as one space.
  string(REGEX REPLACE "[ \t\n]+" " " said "${out}${err}")
  if(NOT said MATCHES "${expect}")
    message(FATAL_ERROR "find_package(vorn CONFIG ${args}), ${name}: expected output matching\n"
                        "  ${expect}\nconfigure said (${rc}):\n${out}\n${err}")
  endif()
  # A REQUIRED find that does not find the package stops the configuration.
  if(args MATCHES "REQUIRED" AND NOT expect MATCHES "^probe: found")
    set(want_rc 1)
  else()
    set(want_rc 0)
  endif()
  if((want_rc AND rc EQUAL 0) OR (NOT want_rc AND NOT rc EQUAL 0))
    message(FATAL_ERROR "find_package(vorn CONFIG ${args}), ${name}: configure returned ${rc}:\n${out}\n${err}")
  endif()
  message("ok: find_package(vorn CONFIG ${args}), ${name}")
endforeach()
