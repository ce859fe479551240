#pragma once

// A global setting a test changes, given its value back when the scope ends,
// however the test leaves it: an ASSERT that fails returns early, and the
// tests after it in the same program must not run with the changed value.

#include <utility>

namespace tvtest {

template <typename T>
class ScopedValue {
 public:
  ScopedValue(T& value, T changed) : value_(value), saved_(value) { value_ = std::move(changed); }
  ~ScopedValue() { value_ = std::move(saved_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& value_;
  T saved_;
};

}  // namespace tvtest
