/*
 * Cancellation is a tree of shared State nodes: a child holds a strong pointer up to its parent,
 * and a cancellable parent holds weak pointers down. Cancel() marks a node under its lock, runs
 * the callbacks and then descends, while value lookup climbs the strong pointers. A deadline is
 * copied into the child when it is made and compared with the clock whenever Err() is asked.
 */
#include "util/context.h"

#include <mutex>
#include <vector>

namespace kr {

const Error ErrCanceled = Error::Plain("context canceled");
const Error ErrDeadlineExceeded = Error::Plain("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
  bool root = false;  // the background context never ends: children need no link

  mutable std::mutex mu;
  bool cancelled = false;
  // Weak, because children already own their parent: a strong link here would form a cycle and
  // neither node would be freed.
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> onDone;

  void cancel() {
    if (root) return;
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      fns.swap(onDone);
    }
    // The callbacks run after the lock is released, since mu is not recursive and a callback may
    // call Done() or OnDone() on this same context.
    for (auto& f : fns) f();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }

  bool isCancelled() const {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

namespace {
std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  bool parentDone;
  {
    std::lock_guard lock(parent->mu);
    parentDone = parent->cancelled;
    if (!parentDone && !parent->root) {
      // Drop links to children that are gone, so a long-lived parent does not grow.
      if (parent->children.size() >= 64 && parent->children.size() == parent->children.capacity()) {
        // Scanning only when the vector is full keeps pushes cheap: with 64 of 64 slots used and
        // 40 expired, 24 remain and 40 pushes fit before the next scan.
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      }
      parent->children.push_back(s);
    }
  }
  if (parentDone) s->cancelled = true;
  return s;
}
}  // namespace

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

Context Context::WithCancel() const { return Context(child(s_)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = child(s_);
  // A child can only shorten the inherited deadline, so asking for 30 s under a parent with 10 s
  // left keeps the 10 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithValue(const void* key, std::any value) const {
  auto s = child(s_);
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

Context Context::WithoutCancel() const {
  // Linked to the parent for its values only: not among its children, so
  // the parent's end never reaches it, and without its deadline.
  auto s = std::make_shared<State>();
  s->parent = s_;
  return Context(std::move(s));
}

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (s_->isCancelled()) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

const std::any* Context::Value(const void* key) const {
  for (const State* p = s_.get(); p; p = p->parent.get()) {
    if (p->key == key) return &p->value;
  }
  return nullptr;
}

void Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    // The check and the push share one lock with cancel(), so fn is either taken by cancel() or
    // run below, never lost or run twice.
    if (!s_->cancelled) {
      s_->onDone.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace kr
