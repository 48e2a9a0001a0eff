# The unhandled-error report, hardware faults included. A program of its own: the fault handlers are
# process-wide, a fault test ends with siglongjmp (which ThreadSanitizer cannot follow, so this program
# stays out of the threads pass), AddressSanitizer must leave SIGSEGV to the toolkit, and the stack
# trace needs the program's own symbols exported.
qrx_add_test(runtime_fault_tests LABEL runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unhandled_error_faults.cpp
  DEPS qrx_runtime
  ENVIRONMENT ASAN_OPTIONS=handle_segv=0)
set_target_properties(runtime_fault_tests PROPERTIES ENABLE_EXPORTS ON)
