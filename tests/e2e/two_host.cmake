# Two hosts, each with its own sanprovd, state root and simulated host, on the
# same simulated appliances.
if(TARGET vdsctl AND TARGET sanprovd AND TARGET scm AND TARGET model)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(two_host_e2e_tests two_host_test.cpp two_host_support.cpp vdsctl_support.cpp)
  target_compile_options(two_host_e2e_tests PRIVATE ${SANPROV_WARNINGS})
  target_link_libraries(two_host_e2e_tests PRIVATE e2e_support model sanprov_messages nlohmann_json::nlohmann_json
                                                   GTest::gtest GTest::gtest_main)
  target_compile_definitions(two_host_e2e_tests PRIVATE VDSCTL="$<TARGET_FILE:vdsctl>" SANPROVD="$<TARGET_FILE:sanprovd>"
                                                        SCM="$<TARGET_FILE:scm>"
                                                        MPIO_FIXTURE="${PROJECT_SOURCE_DIR}/tools/host-sim/fixtures/mpio.json"
                                                        SECOND_HOST_HBA_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/second_host_hba.json")
  add_dependencies(two_host_e2e_tests vdsctl sanprovd scm)
  gtest_discover_tests(two_host_e2e_tests PROPERTIES ${SANPROV_E2E_PROPERTIES} TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endif()
