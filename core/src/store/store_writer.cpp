#include "store/store_writer.h"

#include "async_testing.h"
#include "store/store.h"

namespace store {

Writer::Writer() : _context(std::make_unique<QObject>()), _thread([this]() { _loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(_mutex);
    _stopping.store(true, std::memory_order_relaxed);
    _jobs.clear();
  }
  _wake.notify_all();
  _thread.join();
  // Results already posted are dropped with the context; whoever still waits hears that
  // the store is gone.
  auto waiting = std::move(_waiting);
  _waiting.clear();
  const auto gone = std::make_exception_ptr(FlushError("the store was destroyed"));
  for (auto& [id, fail] : waiting) fail(gone);
}

void Writer::_submit(std::function<void()> work) {
  // A test harness may run the jobs on the loop as they come (their results still queued).
  if (async::workInlineForTesting()) {
    work();
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(work));
  }
  _wake.notify_one();
}

void Writer::_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this]() { return _stopping.load(std::memory_order_relaxed) || !_jobs.empty(); });
      if (_stopping.load(std::memory_order_relaxed)) return;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    job();
  }
}

}  // namespace store
