# The compressor's round-trip tests share the support that compresses pictures through a view.
if(TARGET vav_mt_tests)
  target_sources(vav_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/compress_through_view.cpp)
endif()
