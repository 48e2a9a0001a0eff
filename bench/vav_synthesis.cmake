qrx_add_benchmark(bench_vav_synthesis LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_synthesis.cpp
                  DEPS qrx_vav qrx_test_support)
