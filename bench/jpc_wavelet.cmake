qrx_add_benchmark(bench_jpc_wavelet LABEL jpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpc_wavelet.cpp DEPS qrx_jpc qrx_test_support)
