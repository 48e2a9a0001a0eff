# The tiled compressor's precinct kernels: the transform's forms and the sources of input cells.
qrx_add_benchmark(bench_vav_precinct_transform LABEL vav SOURCES ${CMAKE_CURRENT_LIST_DIR}/vav_precinct_transform.cpp
                  DEPS qrx_vav)
