# Run by CTest (native tree): ./x's command line.  Each bad one must be
# refused with status 2 and a message naming the fault, before any set-up:
# the tools set-up and builds would call are stubs here that fail loudly,
# so a check that came too late shows as their status and text.  Then,
# with stubs that work, what demo and trace put on standard output.
set(stubs ${CMAKE_CURRENT_BINARY_DIR}/x_cli_stubs)
set(empty_build ${CMAKE_CURRENT_BINARY_DIR}/x_cli_build)
file(REMOVE_RECURSE ${stubs} ${empty_build})
file(MAKE_DIRECTORY ${stubs} ${empty_build})
foreach(tool dpkg-query dpkg apt-get sudo cmake ctest wine wineboot wineserver winepath)
  file(WRITE ${stubs}/${tool} "#!/bin/sh\necho \"set-up started: ${tool} called\" >&2\nexit 97\n")
  file(CHMOD ${stubs}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

set(failures 0)
# case(<args as one ;-list> <status> <regex the output must match> [VAR=value...])
function(case args status must)
  execute_process(COMMAND env PATH=${stubs}:$ENV{PATH} VORN_BUILD=${empty_build} ${ARGN} bash ${X} ${args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(NOT rc EQUAL status OR NOT all MATCHES "${must}" OR all MATCHES "set-up started")
    message(SEND_ERROR "./x ${args} ${ARGN}: status ${rc} (want ${status}), output:\n${all}")
  endif()
  if(status EQUAL 2 AND NOT err MATCHES "\\./x help shows the usage")
    message(SEND_ERROR "./x ${args}: no pointer to the usage on standard error:\n${err}")
  endif()
  if(status EQUAL 0 AND NOT err STREQUAL "")
    message(SEND_ERROR "./x ${args}: wrote to standard error:\n${err}")
  endif()
endfunction()

# Help: the usage on standard output, status 0.
foreach(help help -h --help)
  case("${help}" 0 "^usage: \\./x .*\\(no command\\) +the same as \\./x test.*trace \\[RING\\].*VORN_JOBS")
endforeach()
case("help;extra" 2 "help takes no arguments, not 'extra'")

case("bogus" 2 "unknown command 'bogus'")
case("--bogus" 2 "unknown command '--bogus'")
foreach(cmd setup build dist bench)
  case("${cmd};x" 2 "${cmd} takes no arguments, not 'x'")
endforeach()
case("build;--bogus" 2 "build takes no arguments, not '--bogus'")
case("test;--bogus" 2 "test: unknown argument '--bogus'")
case("test;-R" 2 "test: -R wants a regular expression after it")
case("test;-R;foo;extra" 2 "test: unknown argument 'extra'")
case("demo;--bogus" 2 "demo: unknown option '--bogus'")
case("demo;--help;--bogus" 2 "demo: unknown option '--bogus'")
case("demo;--list;host;-x" 2 "demo: unknown option '-x'")
case("trace;a.events;b.events" 2 "trace takes one ring file at most")
case("trace;--bogus" 2 "trace: unknown option '--bogus'")
# A ring that is not there is found out before set-up too (status 1).
case("trace;${empty_build}/no-such.events" 1 "trace: no file '.*no-such.events'")
case("trace" 1 "no ring file of the demo yet \\(\\./x demo evtcursor leaves one\\)")
# The job count.
case("build" 2 "VORN_JOBS wants a number of jobs above 0, not 'many'" VORN_JOBS=many)
case("test" 2 "VORN_JOBS wants a number of jobs above 0, not '0'" VORN_JOBS=0)
case("" 2 "VORN_JOBS wants a number of jobs above 0, not '-3'" VORN_JOBS=-3)

# With set-up tools that work (stubs: the packages are there, the build
# prints its progress, wine prints what it runs): standard output of
# ./x demo --list is the demo's alone, and ./x trace hands vorntrace the
# ring and an output file in the caller's directory.
set(tree ${CMAKE_CURRENT_BINARY_DIR}/x_cli_tree)
file(REMOVE_RECURSE ${stubs} ${tree})
file(MAKE_DIRECTORY ${stubs} ${tree}/bin ${tree}/wineprefix ${tree}/caller)
file(WRITE ${tree}/wineprefix/system.reg "")
file(WRITE ${tree}/caller/123.events "ring")
set(stub_dpkg-query "echo 'install ok installed'")
set(stub_cmake "echo '[100%] Built target stub'")
set(stub_wine "echo \"wine $*\"")
set(stub_wineserver "exit 0")
set(stub_winepath "echo \"W:$2\"")
foreach(tool dpkg-query cmake wine wineserver winepath)
  file(WRITE ${stubs}/${tool} "#!/bin/sh\n${stub_${tool}}\n")
  file(CHMOD ${stubs}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
function(run_ok args want_out)
  execute_process(COMMAND env PATH=${stubs}:$ENV{PATH} VORN_BUILD=${tree} bash ${X} ${args}
                  WORKING_DIRECTORY ${tree}/caller RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${want_out}" OR NOT err MATCHES "Built target stub")
    message(SEND_ERROR "./x ${args}: status ${rc}, standard output:\n${out}\nwant:\n${want_out}\nstandard error:\n${err}")
  endif()
endfunction()
run_ok("demo;--list" "wine demo.exe --list\n")
run_ok("trace;123.events"
       "wine vorntrace.exe -o W:${tree}/caller/123.json W:${tree}/caller/123.events\n== ${tree}/caller/123.json (Perfetto and the browsers' tracing pages open it)\n")
file(REMOVE_RECURSE ${stubs} ${empty_build} ${tree})
