// Allocation failures on demand, for the tests: the program's operator new
// (the libraries' allocations come here too) fails the n-th allocation of
// the arming thread from the moment fail_countdown is set to n, then
// allocations succeed again.  Other threads are never failed.
#ifndef VELMORA_TEST_CAPI_FAILING_NEW_H
#define VELMORA_TEST_CAPI_FAILING_NEW_H

namespace velmora_test {

// 0: no failure armed; after the failure it is 0 again.
extern thread_local long fail_countdown;

}  // namespace velmora_test

#endif
