# The region updater: time and bytes written per update against the file's size (--size=N, default 512;
# --region=R, default 128), beside a whole-file replacement copy.
qrx_add_benchmark(bench_vav_update LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_update.cpp
                  DEPS qrx_vav qrx_test_support)
