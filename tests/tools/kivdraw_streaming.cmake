# kivdraw drawing datasets that the loopback image server's program serves; certificates are minted by
# the tests' own authority.
add_dependencies(tools_tests zovo_server)
target_link_libraries(tools_tests PRIVATE qrx_loopback_server)
