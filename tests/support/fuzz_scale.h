// Round counts of the long randomized tests.
//
// Their suites are named *Fuzz and carry the CTest label fuzz, so
// `ctest -LE fuzz` leaves them out.  The count a test writes is what every
// run does; QR_FUZZ_SCALE=<factor of at least 1> multiplies it for a longer
// run by hand.  Thresholds that depend on the count scale with it.  The
// sanitizer builds run the heaviest of them smaller (SmallScale).
#pragma once

namespace qr::test {

// rounds times QR_FUZZ_SCALE (1 when unset).  A value that is no number of
// at least 1 fails the test and leaves the count as written.
int FuzzRounds(int rounds);

// True when QR_SMALL_SCALE=1, as the sanitizer builds' CTest sets it: the
// heaviest cases, run whole in the plain build, take each of their paths
// once at a smaller size under the sanitizers.
bool SmallScale();
// `whole`, or `small` under SmallScale().
int WholeOrSmall(int whole, int small);

}  // namespace qr::test
