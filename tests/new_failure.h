// new_failure.h - C++ allocations that fail on demand, for the tests.
//
// Every test program is linked with a replacement of the global operator
// new and new[] (all forms) that counts allocations and, when armed, fails
// the nth one from then on: std::bad_alloc, or null for the nothrow forms.
#ifndef VIRADODE_TEST_NEW_FAILURE_H
#define VIRADODE_TEST_NEW_FAILURE_H

namespace testkit {

// Fail the nth C++ allocation from now (1: the next one); 0: none.
void fail_new_at(long n);
// Whether the armed allocation has failed since fail_new_at.
bool new_failed();

// Runs op with the nth C++ allocation failing, for n = 1, 2, ... until op
// gets through without reaching the nth; check(n, failed) then looks at
// what op left (failed: the nth allocation was failed).  Returns the number
// of allocations that were failed.
template <class Op, class Check>
int sweep_new_failures(Op op, Check check, long limit = 5000) {
    int sites = 0;
    for (long n = 1; n <= limit; ++n) {
        fail_new_at(n);
        op();
        bool failed = new_failed();
        fail_new_at(0);
        check(n, failed);
        if (!failed) break;
        ++sites;
    }
    return sites;
}

}  // namespace testkit

#endif
