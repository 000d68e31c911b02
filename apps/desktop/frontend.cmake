# The web front-end (index.html, assets/): no build step, only its tests.
#   desktop_frontend_logic  node --test on the DOM-free modules (assets/*.test.mjs)
#   desktop_frontend_page   the page in headless Chromium (playwright-core from
#                           package-lock.json, Debian's /usr/bin/chromium), label
#                           "desktop"; screenshots of the views land in
#                           ${CMAKE_BINARY_DIR}/desktop-screenshots for review.
#   desktop_frontend_webkit the page in WebKitGTK (the window's engine) over a
#                           custom scheme under a strict CSP, on an Xvfb of its
#                           own with xdotool for the keyboard; labels "desktop"
#                           and "x11" (needs scripts/with-session for D-Bus).
# scripts/install-deps installs node, chromium and runs npm ci here.
if(NOT QV_BUILD_TESTS)
  return()
endif()

find_program(QV_NODE node)
if(NOT QV_NODE)
  message(WARNING "node not found: the desktop front-end tests are not registered (run scripts/install-deps)")
  return()
endif()

file(GLOB QV_FRONTEND_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/assets/*.test.mjs)
add_test(NAME desktop_frontend_logic
  COMMAND ${QV_NODE} --test ${QV_FRONTEND_UNIT_TESTS}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(desktop_frontend_logic PROPERTIES LABELS unit TIMEOUT 120)

add_test(NAME desktop_frontend_page
  COMMAND ${QV_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/page.test.mjs
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(desktop_frontend_page PROPERTIES
  LABELS desktop
  TIMEOUT 600
  ENVIRONMENT "QV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/desktop-screenshots")

add_test(NAME desktop_frontend_webkit
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/webkit_smoke.py ${CMAKE_BINARY_DIR}/desktop-screenshots
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(desktop_frontend_webkit PROPERTIES
  LABELS "desktop;x11"
  TIMEOUT 600
  SKIP_RETURN_CODE 77)

# The page on the real desktop with the real agent and the fake Odoo server,
# through WebKitWebDriver; registered once the desktop program is built here.
if(TARGET quelvara_desktop AND TARGET quelvara_agentd)
  add_test(NAME desktop_frontend_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_e2e.py
            $<TARGET_FILE:quelvara_desktop> $<TARGET_FILE:fake_odoo> ${CMAKE_BINARY_DIR}/desktop-screenshots
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(desktop_frontend_e2e PROPERTIES
    LABELS "e2e;desktop"
    TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
