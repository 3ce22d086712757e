# vdsctl against sanprovd, which holds both providers, simulated appliances and
# a simulated host. A LUN's creation and deletion wait for the host's bus
# rescans, so these tests get more time than the rest.
if(TARGET vdsctl AND TARGET sanprovd AND TARGET scm AND TARGET model)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(vds_e2e_tests vds_vdsctl_test.cpp vds_truth_test.cpp vds_lun_outcome_test.cpp vds_picture_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vdsctl_support.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_cli_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_input_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_output_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_lun_fault_test.cpp)
  target_sources(vds_e2e_tests PRIVATE provider_subsystems_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_refresh_stress_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_departed_test.cpp vds_state_record_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_refusal_test.cpp vds_first_reading_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_lun_queue_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_listed_lun_test.cpp vds_delete_reply_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_delete_holdings_test.cpp)
  target_sources(vds_e2e_tests PRIVATE vds_large_record_test.cpp vds_unlisted_reply_test.cpp)
  target_compile_options(vds_e2e_tests PRIVATE ${SANPROV_WARNINGS})
  target_link_libraries(vds_e2e_tests PRIVATE e2e_support model sanprov_messages nlohmann_json::nlohmann_json
                                              GTest::gtest GTest::gtest_main)
  target_compile_definitions(vds_e2e_tests PRIVATE VDSCTL="$<TARGET_FILE:vdsctl>" SANPROVD="$<TARGET_FILE:sanprovd>"
                                                   SCM="$<TARGET_FILE:scm>"
                                                   MPIO_FIXTURE="${PROJECT_SOURCE_DIR}/tools/host-sim/fixtures/mpio.json"
                                                   LUN_HOST_HBA_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/lun_host_hba.json"
                                                   README_FILE="${PROJECT_SOURCE_DIR}/README.md")
  add_dependencies(vds_e2e_tests vdsctl sanprovd scm)
  gtest_discover_tests(vds_e2e_tests PROPERTIES ${SANPROV_E2E_PROPERTIES} TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endif()
