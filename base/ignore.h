#pragma once
// Errors dropped on purpose, each with the reason it is right to drop it.
//
// Most errors go up to a caller, or end in async::guard(), which logs them. A few are meant
// to go nowhere: a best-effort signal to a peer whose channel just closed, the removal of a
// temporary file that may already be gone, a retry that a later pass makes anyway. Such a
// site says so through one of these, with its reason as a literal:
//
//   ignore::call("the next pass removes it", [&] { files::remove(path); });
//   const bool sent = co_await ignore::task("the outbox sends it again", [&] { return channel->send(m); });
//   try { ... } catch (...) { ignore::caught("the socket stays closed until restart()"); }
//
// The reason is part of the code, never of the log: none of these logs. A site that logs its
// error keeps its own catch and log line.
#include <cstddef>
#include <exception>
#include <qcorotask.h>
#include <type_traits>
#include <utility>

namespace ignore {

// Why an error is dropped. Only a literal makes one, so no peer text, path or secret ends up
// in it.
class Reason {
 public:
  template <std::size_t N>
  consteval Reason(const char (&text)[N]) : _text(text) {
    static_assert(N > 1, "a reason says why");
  }
  const char* text() const { return _text; }

 private:
  const char* _text;
};

// At a catch site that must stay try/catch (it does more than drop the error, or catches
// across co_await in a way call() and task() cannot): names the reason.
inline void caught(Reason) noexcept {}

// Runs fn(); an exception from it is dropped. True when fn returned normally.
template <typename F>
bool call(Reason, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    return false;
  }
}

// Awaits the task fn() gives; an exception, thrown while starting it or by the task, is
// dropped. True when the task finished normally. The task's own result is not kept.
template <typename F>
QCoro::Task<bool> task(Reason, F fn) {
  try {
    co_await fn();
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace ignore
