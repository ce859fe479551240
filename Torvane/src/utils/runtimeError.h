#pragma once

#include <stdexcept>
#include <string>

// An error that carries the place it was thrown; what() is the message alone.
// Also built without being thrown, as the description of an error that travels
// with an event for the duration of the call.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(const std::string& message, std::string file, int line)
      : std::runtime_error(message), file_(std::move(file)), line_(line) {}
  ~RuntimeError() override;

  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

#define TV_RUNTIME_ERROR(msg) RuntimeError((msg), __FILE__, __LINE__)
