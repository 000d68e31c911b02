# The fake Odoo server: a library for in-process tests, the standalone program
# `fake_odoo` for end-to-end tests, and its own tests.
find_package(OpenSSL 3 REQUIRED)

add_library(qv_fake_odoo STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fake_odoo_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_pki.cpp
)
target_include_directories(qv_fake_odoo PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qv_fake_odoo PUBLIC qv_core Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_executable(fake_odoo ${CMAKE_CURRENT_LIST_DIR}/fake_odoo_main.cpp)
target_link_libraries(fake_odoo PRIVATE qv_fake_odoo)

find_package(CURL 7.85 REQUIRED)
qv_test(qv_fake_odoo_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_odoo_server_test.cpp
  DEPS qv_fake_odoo qv_testing CURL::libcurl)
qv_test(qv_test_pki_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pki_test.cpp
  DEPS qv_fake_odoo qv_testing)
if(TARGET qv_fake_odoo_server_test)
  # The standalone-program test starts the built program.
  add_dependencies(qv_fake_odoo_server_test fake_odoo)
  target_compile_definitions(qv_fake_odoo_server_test PRIVATE QV_FAKE_ODOO_PROGRAM="$<TARGET_FILE:fake_odoo>")
endif()
