/*
 * Runs one worker thread that fills in missing image variants, taking file ids from a queue and,
 * once that is empty, from pages of the store's rows. What callers change passes through mu_ and
 * cv_; the worker drops the lock for store look-ups and image work, so Add and SetHeld do not wait
 * for a decode. A stop cancels ctx_, and the worker reports its end through ended_.
 */
#include "media/later_variants.h"

#include "media/media.h"
#include "store/files.h"
#include "util/log.h"

namespace kr::media {

namespace {

// Rows looked for at a time: the look-up holds the store's connection.
constexpr int kScanPage = 200;

}  // namespace

LaterVariants::LaterVariants(store::Store& st, Media& md, Options opts) : st_(st), md_(md), opts_(std::move(opts)) {}

LaterVariants::~LaterVariants() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

void LaterVariants::Start() {
  std::lock_guard lock(mu_);
  if (worker_.joinable() || stop_) return;
  worker_ = std::thread([this] { work(); });
}

void LaterVariants::Add(int64_t fileID) {
  std::lock_guard lock(mu_);
  queue_.push_back(fileID);
  cv_.notify_all();
}

void LaterVariants::SetHeld(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
  cv_.notify_all();
}

bool LaterVariants::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stop_ = true;
  ctx_.Cancel();
  cv_.notify_all();
  if (!worker_.joinable()) return true;
  // ended_ is what makes a deadline possible, since std::thread::join cannot time out; on false
  // the thread still runs and stays joinable.
  if (!cv_.wait_until(lock, deadline, [&] { return ended_; })) return false;
  lock.unlock();
  worker_.join();
  return true;
}

void LaterVariants::work() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (held_) {
      cv_.wait(lock, [&] { return stop_ || !held_; });
    } else if (!queue_.empty()) {
      const int64_t id = queue_.front();
      queue_.pop_front();
      lock.unlock();
      make(id);
      lock.lock();
    } else if (scanning_) {
      const int64_t after = scanned_;
      lock.unlock();
      auto page = store::FilesLackingVariants(st_, after, kScanPage);
      lock.lock();
      if (!page) log::Printf("media: looking for files without variants: {}", page.error());
      if (!page || page->empty()) {
        scanning_ = false;
        continue;
      }
      // The next look-up starts after this id, so a file whose variants fail is not found again by
      // this worker.
      scanned_ = page->back();
      queue_.insert(queue_.end(), page->begin(), page->end());
    } else {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    }
  }
  ended_ = true;
  cv_.notify_all();
}

void LaterVariants::make(int64_t fileID) {
  auto f = store::GetFile(st_, fileID);
  // A file deleted meanwhile, or one whose variants are there (made by a
  // replacement, or queued twice).
  if (!f || !f->Variants.empty() || Media::PlannedVariants(*f).empty()) return;
  if (opts_.BeforeMake) opts_.BeforeMake(*f);
  auto made = md_.MakeVariants(ctx_, *f);
  // MakeVariants does not report a cancelled decode but returns a short or empty list; without
  // this check that list would be saved as the result.
  if (ctx_.Done()) return;  // stopped: the next start makes them
  if (!made) {
    log::Printf("media: variants of {}: {}", f->Path, made.error());
    return;
  }
  if (auto saved = store::SetLaterVariants(st_, *f, *made); !saved)
    log::Printf("media: variants of {}: {}", f->Path, saved.error());
}

}  // namespace kr::media
