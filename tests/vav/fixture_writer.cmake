# The VAV fixture writer: test support for every VAV reader test, and the program that the script
# under tests/data/vav/ runs to make the committed fixtures.
set(qrx_vav_fixture_sources ${CMAKE_CURRENT_LIST_DIR}/support/vav_fixture_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/vav_block_check.cpp)
target_sources(vav_tests PRIVATE ${qrx_vav_fixture_sources})
if(TARGET vav_mt_tests)
  target_sources(vav_mt_tests PRIVATE ${qrx_vav_fixture_sources})
endif()
add_executable(vav_fixture_maker ${CMAKE_CURRENT_LIST_DIR}/support/vav_fixture_maker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/vav_fixture_writer.cpp)
target_link_libraries(vav_fixture_maker PRIVATE qrx_vav)
