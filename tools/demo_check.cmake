# cmake -DDEMO=<tools/demo> -DBUILD=<build tree> -DLATE=<seconds> -P demo_check.cmake
# Runs the demo against appliances whose every reply comes LATE seconds late,
# so that the service's first reading takes longer than a listing waits for
# it: the demo waits for it (saying so), ends "demo: done" with status 0, and
# stays under 250 lines.
execute_process(COMMAND ${DEMO} --build-dir ${BUILD} --late ${LATE}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
string(REGEX MATCHALL "\n" breaks "${out}")
list(LENGTH breaks lines)
set(problems "")
if(NOT status EQUAL 0)
  string(APPEND problems "the demo ended with status ${status}\n")
endif()
if(NOT out MATCHES "\ndemo: done\n")
  string(APPEND problems "the demo did not end \"demo: done\"\n")
endif()
if(NOT out MATCHES "sanprovd is still reading the appliances; waiting for both")
  string(APPEND problems "the first reading was not slow enough to make the demo wait\n")
endif()
if(NOT lines LESS 250)
  string(APPEND problems "the demo printed ${lines} lines\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}--- the demo's output:\n${out}")
endif()
message(STATUS "the demo passed in ${lines} lines with every reply ${LATE} s late")
