// A scripted console for tests of the front end.
#ifndef EGRESS_TESTS_FAKE_CONSOLE_H_
#define EGRESS_TESTS_FAKE_CONSOLE_H_

#include <string>
#include <string_view>
#include <utility>

#include "frontend/console.h"

namespace frontend {

class FakeConsole : public Console {
 public:
  explicit FakeConsole(std::string input = "") : input_(std::move(input)) {}

  int ReadByte() override {
    if (pos_ == input_.size()) return -1;
    char c = input_[pos_++];
    if (!echo_) hidden_ += c;
    return static_cast<unsigned char>(c);
  }
  void Write(std::string_view text) override { out_ += text; }
  void WriteError(std::string_view text) override { err_ += text; }
  void SetEcho(bool on) override { echo_ = on; }

  // What was written to standard output and standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The bytes read while echo was off.
  const std::string& hidden() const { return hidden_; }
  // The input not read yet.
  std::string rest() const { return input_.substr(pos_); }
  bool echo() const { return echo_; }

 private:
  std::string input_;
  size_t pos_ = 0;
  std::string out_, err_, hidden_;
  bool echo_ = true;
};

}  // namespace frontend

#endif  // EGRESS_TESTS_FAKE_CONSOLE_H_
