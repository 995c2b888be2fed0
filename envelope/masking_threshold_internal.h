// The partition energies' sums in a scalar and an SSE2 form that give the
// same doubles.
#pragma once

namespace vqf {

#if defined(__x86_64__)
// sum_p += power[start .. middle - 1] and sum_q += power[middle .. end - 1],
// each in bin order, the two runs side by side in the two lanes of one
// register while both last. Only where Simd() has SSE2.
void SumNeighbouringRunsSse2(const float *power, int start, int middle, int end, double &sum_p, double &sum_q);
#endif

}  // namespace vqf
