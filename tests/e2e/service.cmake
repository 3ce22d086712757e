# The administration class against the simulated appliance, in process and
# across processes.
if(TARGET service)
  sanprov_e2e_tests(service_admin_e2e_tests SOURCES service_admin_test.cpp LINK service sanprov_messages)
endif()

# sanprovd itself: install, reinstall, uninstall, and a plain COM server.
if(TARGET sanprovd AND TARGET scm AND TARGET vdsctl AND TARGET reg)
  sanprov_e2e_tests(sanprovd_e2e_tests SOURCES sanprovd_test.cpp service_names_test.cpp LINK service sanprov_messages)
  target_compile_definitions(sanprovd_e2e_tests PRIVATE SANPROVD="$<TARGET_FILE:sanprovd>" SCM="$<TARGET_FILE:scm>"
                                                        VDSCTL="$<TARGET_FILE:vdsctl>" REG="$<TARGET_FILE:reg>")
  add_dependencies(sanprovd_e2e_tests sanprovd scm vdsctl reg)
  # What the programs a test starts say on the system log, counted: a
  # preloaded library writes it to a file the test names. The sanitizer
  # builds, whose runtime must come first, count the event log alone.
  if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    add_library(sanprov_syslog_capture SHARED support/syslog_capture.c)
    target_compile_options(sanprov_syslog_capture PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(sanprov_syslog_capture PRIVATE ${CMAKE_DL_LIBS})
    target_compile_definitions(sanprovd_e2e_tests PRIVATE SYSLOG_CAPTURE="$<TARGET_FILE:sanprov_syslog_capture>")
    add_dependencies(sanprovd_e2e_tests sanprov_syslog_capture)
  endif()
endif()

# The tools against registry files a hostile user replaced.
if(TARGET sanprovd AND TARGET scm AND TARGET vdsctl AND TARGET reg)
  sanprov_e2e_tests(root_files_e2e_tests SOURCES root_files_test.cpp)
  target_include_directories(root_files_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/advapi32/tests)
  target_compile_definitions(root_files_e2e_tests PRIVATE SANPROVD="$<TARGET_FILE:sanprovd>" SCM="$<TARGET_FILE:scm>"
                                                          VDSCTL="$<TARGET_FILE:vdsctl>" REG="$<TARGET_FILE:reg>")
  add_dependencies(root_files_e2e_tests sanprovd scm vdsctl reg)
endif()
