# Run by CTest: demo.exe's options and names, each with its exit status
# and a line it must (or must not) print.
set(cmd ${DEMO})
if(VORN_EMULATOR)
  set(cmd ${VORN_EMULATOR} ${DEMO})
endif()

set(failures 0)
# case(<args as one ;-list> <expected status> <regex that must match> [<regex that must not>])
# (run in ${dir}, by default where demo.exe is)
get_filename_component(dir ${DEMO} DIRECTORY)
function(case args status must)
  execute_process(COMMAND ${cmd} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${dir})
  set(all "${out}${err}")
  set(ok TRUE)
  if(NOT rc EQUAL status OR NOT all MATCHES "${must}")
    set(ok FALSE)
  endif()
  if(ARGC GREATER 3 AND all MATCHES "${ARGV3}")
    set(ok FALSE)
  endif()
  if(NOT ok)
    message(SEND_ERROR "demo.exe ${args}: status ${rc} (want ${status}), output:\n${all}")
  endif()
endfunction()

case("--list" 0 "host/values +values, roots and exceptions.*evtcursor/self-tracing" "runtime started")
case("--help" 0 "usage: demo.exe" "runtime started")
case("no-such-thing" 2 "no scenario or library named 'no-such-thing'" "runtime started")
case("host;--bogus" 2 "unknown option '--bogus'" "runtime started")
case("host" 0 "== host: loaded, 1 scenario.*\\(host/values\\).*1 scenario passed" "== oslayer")
case("host/values;host" 0 "1 scenario passed" "== regexvm")
# Every argument is checked before --help or --list acts; --list lists
# what is named.
case("--help;--bogus" 2 "unknown option '--bogus'" "runtime started")
case("--list;host" 0 "host/values +values, roots and exceptions" "oslayer/|runtime started")
case("--list;nosuch" 2 "no scenario or library named 'nosuch'" "host/values")

# A library that is not there: the system's message with its number.  The
# demo alone with the host runtime, in a directory of its own.
get_filename_component(bin ${DEMO} DIRECTORY)
set(dir ${CMAKE_CURRENT_BINARY_DIR}/demo_cli_alone)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
file(COPY ${DEMO} ${bin}/vornrt.dll ${bin}/libwinpthread-1.dll DESTINATION ${dir})
get_filename_component(demo_name ${DEMO} NAME)
set(cmd ${dir}/${demo_name})
if(VORN_EMULATOR)
  set(cmd ${VORN_EMULATOR} ${dir}/${demo_name})
endif()
case("oslayer" 1 "== oslayer: missing \\(oslayer.dll not loaded: [^\n]*[A-Za-z][^\n]* \\(Win32 error 126\\)\\)")
file(REMOVE_RECURSE ${dir})
