#pragma once
// The two halves of a SAM model's answer. A frame too short for a status word is a model
// fault: it fails the test instead of being read past its end.

#include <stdexcept>
#include <string>

#include "sim/models/common/Bytes.h"

namespace TestSam {

inline void requireStatusWord(const Sim::Bytes& frame) {
  if (frame.size() < 2)
    throw std::length_error("answer of " + std::to_string(frame.size()) + " bytes has no status word");
}

inline uint16_t statusOf(const Sim::Bytes& frame) {
  requireStatusWord(frame);
  return uint16_t(frame[frame.size() - 2] << 8 | frame.back());
}

inline Sim::Bytes dataOf(const Sim::Bytes& frame) {
  requireStatusWord(frame);
  return Sim::Bytes(frame.begin(), frame.end() - 2);
}

}  // namespace TestSam
