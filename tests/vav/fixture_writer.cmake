# The VAV fixture writer: a library of test support that every VAV reader test, the tests of other
# folders, the benchmarks and the sample maker link; the program that the script under tests/data/vav/
# runs to make the committed fixtures; and the program that samples/make_sample.sh runs.
if(NOT TARGET qrx_vav_fixture_writer)
  add_library(qrx_vav_fixture_writer STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/vav_fixture_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/vav_forward_wavelet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/vav_wavelet_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/vav_sample_picture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/vav_kernel_decode.cpp)
  target_include_directories(qrx_vav_fixture_writer PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qrx_vav_fixture_writer PUBLIC qrx_vav qrx_test_support)
endif()

target_sources(vav_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/vav_block_check.cpp)
target_link_libraries(vav_tests PRIVATE qrx_vav_fixture_writer)
# The sample test compares the maker's bytes with the committed sample.
target_compile_definitions(vav_tests PRIVATE QRX_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
if(TARGET vav_mt_tests)
  target_sources(vav_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/vav_block_check.cpp)
  target_link_libraries(vav_mt_tests PRIVATE qrx_vav_fixture_writer)
endif()
add_executable(vav_fixture_maker ${CMAKE_CURRENT_LIST_DIR}/support/vav_fixture_maker.cpp)
target_link_libraries(vav_fixture_maker PRIVATE qrx_vav_fixture_writer)
add_executable(vav_sample_maker ${CMAKE_CURRENT_LIST_DIR}/support/vav_sample_maker.cpp)
target_link_libraries(vav_sample_maker PRIVATE qrx_vav_fixture_writer)
