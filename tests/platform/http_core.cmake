# The HTTP stand-in talks to our own loopback server, never beyond 127.0.0.1.
qrx_add_test(platform_http_tests LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_core_tests.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http_tls_tests.cpp
  DEPS qrx_http qrx_loopback_server
  ENVIRONMENT no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost)
qrx_add_test(platform_http_mt_tests LABEL platform THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_core_mt_tests.cpp
  DEPS qrx_http qrx_loopback_server
  ENVIRONMENT no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost)
