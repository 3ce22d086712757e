# The subsystem and an appliance that is slow, stops answering or is not
# logged in to by this host; the changes announced for masks and portal moves.
find_package(nlohmann_json 3 REQUIRED)
if(TARGET model AND TARGET sanprov_iscsidsc)
  sanprov_e2e_tests(subsystem_reach_e2e_tests
    SOURCES subsystem_reach_test.cpp san_fixture.cpp subsystem_support.cpp
    LINK model korvex sanprov_messages nlohmann_json::nlohmann_json)
  target_compile_definitions(subsystem_reach_e2e_tests PRIVATE
    ISCSIDSC_LIBRARY="$<TARGET_FILE:sanprov_iscsidsc>"
    FAKE_HBAAPI_LIBRARY="$<TARGET_FILE:sanprov_fake_hbaapi_full>"
    HOST_HBA_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/subsystem_host_hba.json")
  add_dependencies(subsystem_reach_e2e_tests sanprov_iscsidsc sanprov_fake_hbaapi_full)
endif()
