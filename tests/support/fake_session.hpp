/*
 * Answers a session's queries from output that the test appends and a status that it sets; keys
 * sent are dropped and starting does nothing.
 */
#pragma once

#include <atomic>
#include <memory>

#include "runtime/shell_session.hpp"

namespace qorvane::test {

/// A session without a process, whose output and end the test decides.
class FakeSession : public runtime::ShellSession {
 public:
  void print(std::string_view text) { *output_.lock() += text; }
  void end(int status) { status_ = status; }
  bool closed() const { return closed_; }

  std::string command() const override { return "fake"; }
  void start() override {}
  void send_keys(std::string_view) override {}
  std::string read_output(Seconds) override { return {}; }
  // A negative status means still running, so `end(0)` counts as an exit. Closing ends the session
  // too, though its status may stay -1.
  bool is_alive() override { return status_ < 0 && !closed_; }
  int returncode() override { return status_; }
  void close() override { closed_ = true; }
  std::string full_output() override { return output_.get(); }
  std::string raw_output() override { return output_.get(); }
  size_t output_total() override { return output_.lock()->size(); }
  // An offset equal to the size gives an empty string; a larger one makes `substr` throw.
  std::string output_from(size_t offset) override { return output_.lock()->substr(offset); }

 private:
  Locked<std::string> output_;
  std::atomic<int> status_ = -1;
  std::atomic<bool> closed_ = false;
};

}  // namespace qorvane::test
