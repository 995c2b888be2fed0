// The post-filter's logarithm and factor on a register of lanes, for both
// SIMD forms: L is the lane set (four floats for SSE2, eight for AVX2) and
// names the float and integer registers and the operations on them, each
// the scalar form's operation (no fused multiply-add), so every width gives
// the scalar floats. The AVX2 file includes this under its target pragma;
// the code is in an unnamed namespace so that each includer keeps its own
// copy, compiled for its own instruction set.
#pragma once

#if defined(__x86_64__)

#include "decoder/postfilter_internal.h"

namespace vqf {
namespace {

// log2 of max(v, floor) / e per lane, as Log2Ratio.
template <typename L>
typename L::Floats Log2RatioLanes(typename L::Floats v, typename L::Floats e) {
  using Floats = typename L::Floats;
  const Floats one = L::Set(1.f);
  const Floats y = L::Min(L::Max(L::Div(L::Max(v, L::Set(kEnvelopeFloor)), e), L::Set(kSmallestRatio)),
                          L::Set(kLargestRatio));
  const typename L::Ints bits = L::BitsOf(y);
  const typename L::Ints exponent = L::ShiftRight23(L::SubInts(bits, L::SetInts(static_cast<int>(kSqrtHalfBits))));
  const Floats m = L::FloatsOf(L::SubInts(bits, L::ShiftLeft23(exponent)));
  const Floats t = L::Div(L::Sub(m, one), L::Add(m, one)), t2 = L::Mul(t, t);
  Floats series = L::Add(L::Mul(L::Set(kLog2T7), t2), L::Set(kLog2T5));
  series = L::Add(L::Mul(series, t2), L::Set(kLog2T3));
  series = L::Add(L::Mul(series, t2), L::Set(kLog2T1));
  return L::Add(L::Converted(exponent), L::Mul(series, t));
}

// The factor 2^(alpha (log envelope - mean)) per lane, bounded, as Factor.
template <typename L>
typename L::Floats FactorLanes(typename L::Floats log_envelope, typename L::Floats mean, const FactorRule &rule) {
  using Floats = typename L::Floats;
  const Floats x = L::Min(L::Max(L::Mul(L::Set(rule.exponent), L::Sub(log_envelope, mean)), L::Set(rule.lowest)),
                          L::Set(rule.highest));
  const typename L::Ints n = L::SubInts(L::Truncated(L::Add(x, L::Set(kRoundingShift))), L::SetInts(kShiftInteger));
  const Floats f = L::Sub(x, L::Converted(n));
  Floats p = L::Set(kExp2F[kExp2Terms - 1]);
  for (int j = kExp2Terms - 2; j >= 0; --j) p = L::Add(L::Mul(p, f), L::Set(kExp2F[j]));
  return L::Mul(p, L::FloatsOf(L::ShiftLeft23(L::AddInts(n, L::SetInts(127)))));
}

}  // namespace
}  // namespace vqf

#endif  // defined(__x86_64__)
