#include "run/deferred_view.h"

#include <string>
#include <utility>

namespace quastel {

void DeferredView::attach(RunView& view) {
  // The kept calls go out under the lock: a call made meanwhile waits, and
  // so comes after them.
  std::lock_guard lock(mu_);
  for (auto& f : kept_) f(view);
  kept_.clear();
  kept_.shrink_to_fit();
  target_ = &view;
}

void DeferredView::call(std::function<void(RunView&)> f) {
  RunView* target;
  {
    std::lock_guard lock(mu_);
    target = target_;
    if (!target) {
      kept_.push_back(std::move(f));
      return;
    }
  }
  // Outside the lock: stopAnimation waits for the animation task.
  f(*target);
}

void DeferredView::setStatus(std::string_view text) {
  call([text = std::string(text)](RunView& v) { v.setStatus(text); });
}

void DeferredView::showFailure(std::string_view text) {
  call([text = std::string(text)](RunView& v) { v.showFailure(text); });
}

void DeferredView::startAnimation() {
  call([](RunView& v) { v.startAnimation(); });
}

void DeferredView::stopAnimation() {
  call([](RunView& v) { v.stopAnimation(); });
}

void DeferredView::drawProgress(std::string_view text, float fraction) {
  call([text = std::string(text), fraction](RunView& v) { v.drawProgress(text, fraction); });
}

void DeferredView::showReady() {
  call([](RunView& v) { v.showReady(); });
}

void DeferredView::closeWindow() {
  call([](RunView& v) { v.closeWindow(); });
}

}  // namespace quastel
