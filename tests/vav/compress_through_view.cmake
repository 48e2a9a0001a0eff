# The compressor's round-trip tests share the support that compresses pictures through a view (the
# killed region updates fork, so they live in the plain binary).
foreach(target vav_mt_tests vav_tests)
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/compress_through_view.cpp)
  endif()
endforeach()
