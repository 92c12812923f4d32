#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "workflow/studio/studio.hpp"

namespace qorvane::workflow::studio {

/// What the run's thread shares with the screen, which may have closed when the run ends.
struct Studio::RunLink {
  std::mutex mutex;
  Studio* studio = nullptr;

  void post(std::function<void(Studio&)> work) {
    const std::lock_guard lock(mutex);
    if (!studio) return;
    Studio* target = studio;
    target->app_->post([target, work = std::move(work)] { work(*target); });
  }

  /// Puts an approval question to the user with the screen given back to the terminal meanwhile, so that the
  /// question shows and reads its own keys. A question that the closing screen leaves open is a no.
  bool ask(std::function<bool()> question, const Event& stop) {
    const auto answer = std::make_shared<std::atomic<bool>>(false);
    const Event answered;
    post([question = std::move(question), answer, answered](Studio& studio) {
      studio.app_->suspend([&] { *answer = question(); });
      studio.app_->invalidate();
      answered.set();
    });
    Event::any_of({answered, stop}).wait();
    return answered.is_set() && answer->load();
  }
};

}  // namespace qorvane::workflow::studio
