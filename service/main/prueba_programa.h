#pragma once
// Helpers of the tests that start the real program.
#include <cstdlib>
#include <string>

// Under the thread sanitizer the real program runs Firebird's embedded engine,
// whose nested locks overflow the sanitizer's deadlock detector; races are
// still reported. Call it in the child, before exec.
inline void SinDetectorDeInterbloqueos() {
  if (const char* o = std::getenv("TSAN_OPTIONS")) {
    const std::string v = std::string(o) + ":detect_deadlocks=0";
    setenv("TSAN_OPTIONS", v.c_str(), 1);
  }
}
