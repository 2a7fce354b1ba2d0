#pragma once
// 32-bit flag words and free bit routines.

#include <atomic>
#include <cstdint>
#include <string>

enum TFlagOperation : int32_t { FSet = 0, FClear = 1, FYes = 2, FNo = 3, FClearAll = 4 };

// A flag word. Records that own one are read by other threads, so the word is atomic.
class TFLAG {
 public:
  explicit TFLAG(int32_t Afln = 0) : fln(Afln) {}
  TFLAG(const TFLAG& o) : fln(o.Flags()) {}
  TFLAG& operator=(const TFLAG& o) {
    SetFlags(o.Flags());
    return *this;
  }

  int32_t Flags() const { return fln.load(std::memory_order_relaxed); }
  void SetFlags(int32_t v) { fln.store(v, std::memory_order_relaxed); }
  void Reset() { SetFlags(0); }
  // "(0012h)": at least four upper-case hexadecimal digits, eight for a negative word.
  std::string ToString() const;
  // Acts on bit (bit and 31). FYes/FNo answer the test; every other operation answers false.
  bool Operation(TFlagOperation OpName, int32_t bit);

 private:
  std::atomic<int32_t> fln;
};

inline bool AnyBitSet(uint32_t a, uint32_t b) {
  return (a & b) != 0;
}
inline bool NoBitSet(uint32_t a, uint32_t b) {
  return (a & b) == 0;
}
inline uint32_t BitMask(int32_t n) {
  return 1u << (static_cast<uint32_t>(n) & 31u);
}

inline void ClearBits(int32_t& w, int32_t mask) {
  w &= ~mask;
}
inline void ClearBits(uint32_t& w, uint32_t mask) {
  w &= ~mask;
}
inline void SetFlags(int32_t& w, int32_t v) {
  w = v;
}
inline void SetFlags(uint32_t& w, uint32_t v) {
  w = v;
}
inline void SetOrClearBits(int32_t& w, int32_t mask, bool on) {
  if (on) {
    w |= mask;
  } else {
    ClearBits(w, mask);
  }
}
inline void SetOrClearBits(uint32_t& w, uint32_t mask, bool on) {
  if (on) {
    w |= mask;
  } else {
    ClearBits(w, mask);
  }
}
inline void ToggleBits(int32_t& w, int32_t mask) {
  w ^= mask;
}
inline void ToggleBits(uint32_t& w, uint32_t mask) {
  w ^= mask;
}

inline void SetBitsByte(uint8_t& b, uint8_t mask) {
  b = static_cast<uint8_t>(b | mask);
}
inline void ToggleBitsByte(uint8_t& b, uint8_t mask) {
  b = static_cast<uint8_t>(b ^ mask);
}
inline void ClearBitsByte(uint8_t& b, uint8_t mask) {
  b = static_cast<uint8_t>(b & ~mask);
}
inline void NoOpBytes(uint8_t /*a*/, uint8_t /*b*/) {}
