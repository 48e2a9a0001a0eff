# Shared helpers of the version 3 box tests.
target_sources(vav_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/boxes/version3_test_file.cpp)
