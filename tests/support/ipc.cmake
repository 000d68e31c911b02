# IPC fixtures: a stub request handler (also used by the benchmarks), a stub
# agent program that serves the real IPC server with it, and ipc_probe, which
# sends requests through the real codec and client.
set(_ipc_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(qv_ipc_stub STATIC ${_ipc_dir}/stub_handler.cpp)
target_include_directories(qv_ipc_stub PUBLIC ${_ipc_dir})
target_link_libraries(qv_ipc_stub PUBLIC qv_agentd)

if(QV_BUILD_TESTS)
  add_executable(stub_agentd ${_ipc_dir}/stub_agentd.cpp)
  target_link_libraries(stub_agentd PRIVATE qv_ipc_stub)

  add_executable(ipc_probe ${_ipc_dir}/ipc_probe.cpp)
  target_link_libraries(ipc_probe PRIVATE quelvara_desktop_core qv_ipc)

  # Runs stub_agentd and ipc_probe as processes; no display or session needed.
  qv_test(ipc_process_test SOURCES ${_ipc_dir}/stub_agentd_test.cpp DEPS qv_ipc qv_testing TIMEOUT 120)
  add_dependencies(ipc_process_test stub_agentd ipc_probe)
  target_compile_definitions(ipc_process_test PRIVATE
    STUB_AGENTD_PATH="$<TARGET_FILE:stub_agentd>"
    IPC_PROBE_PATH="$<TARGET_FILE:ipc_probe>")
endif()

if(QV_BUILD_TESTS)
  # An agent whose replies a test scripts; records every request it receives.
  add_executable(scripted_agentd ${_ipc_dir}/scripted_agentd.cpp)
  target_link_libraries(scripted_agentd PRIVATE qv_agentd)
endif()
