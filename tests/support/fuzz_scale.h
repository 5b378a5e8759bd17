// Round counts of the long randomized tests.
//
// Their suites are named *Fuzz and carry the CTest label fuzz, so
// `ctest -LE fuzz` leaves them out.  The count a test writes is what every
// run does; QR_FUZZ_SCALE=<factor of at least 1> multiplies it for a longer
// run by hand.  Thresholds that depend on the count scale with it.
#pragma once

namespace qr::test {

// rounds times QR_FUZZ_SCALE (1 when unset).  A value that is no number of
// at least 1 fails the test and leaves the count as written.
int FuzzRounds(int rounds);

}  // namespace qr::test
