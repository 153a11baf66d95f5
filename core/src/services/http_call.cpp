/*
 * Runs one GET or POST on a QNetworkAccessManager and turns the reply's signals into phases that a
 * coroutine can await. The signal handlers record what happened in a shared State and wake the
 * waiting coroutine, which tests its condition again in waitFor. _send and nextChunk hold their
 * own reference to that State, so destroying the HttpCall ends a pending wait with an error
 * instead of leaving it on freed memory. get or post comes first and works once per object; the
 * body calls follow it.
 */
#include "services/http_call.h"

#include "async.h"

#include <QNetworkReply>
#include <QVariant>
#include <algorithm>
#include <limits>

HttpError::HttpError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), _kind(kind) {}

struct HttpCall::State {
  QPointer<QNetworkAccessManager> manager;
  timing::Clock* clock = nullptr;
  Limits limits;
  RedirectCheck allowRedirect;
  QPointer<QNetworkReply> reply;
  // Receiver of this exchange's own connections to the reply's signals; deleting it
  // disconnects exactly those (never Qt's own connections to the reply).
  std::unique_ptr<QObject> receiver;
  bool started = false;
  bool sent = false;
  bool head = false;
  bool finished = false;
  bool aborted = false;
  bool redirectRefused = false;
  int status = 0;
  qint64 length = -1;
  qint64 headAtMs = 0;
  // Room for one waiting coroutine: a second wait would replace the first, so waits on one
  // exchange must not overlap.
  std::optional<async::Completion<void>> waiter;

  void wake() {
    if (waiter) {
      // The slot is emptied before completing: a coroutine that resumes inside complete() may
      // store its next waiter at once, and a reset afterwards would lose it.
      auto w = std::move(*waiter);
      waiter.reset();
      w.complete();
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<HttpCall::State>;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// Qt reports a head with a status of 400 or more as a reply error too (and keeps that
// first error); such an answer is not a failure of the exchange.
bool isStatusAnswer(const HttpCall::State& s) { return s.head && s.status >= 400; }

void readHead(HttpCall::State& s) {
  if (!s.reply) return;
  const QVariant status = s.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;
  const int code = status.toInt();
  // A redirect being followed is not the answer.
  if (isRedirectStatus(code) && !s.finished && s.allowRedirect) return;
  s.status = code;
  const QVariant length = s.reply->header(QNetworkRequest::ContentLengthHeader);
  s.length = length.isValid() ? length.toLongLong() : -1;
  // Runs again on later signals, but only the first head sets the time, so the body limit is not
  // started anew.
  if (!s.head) {
    s.head = true;
    s.headAtMs = s.clock->monotonicMs();
  }
}

// Ends the exchange: the reply is aborted (which closes its connection) and deleted.
// A reply whose head carried a status of 400 or more already holds Qt's error for that
// status and is only deleted: aborting it would report a second error.
void dropReply(HttpCall::State& s) {
  QNetworkReply* reply = s.reply;
  s.reply = nullptr;
  s.finished = true;
  if (!reply) return;
  if (s.receiver) {
    // Comes before abort(), which emits finished: the handlers must not run in the middle of this
    // teardown.
    QObject::disconnect(reply, nullptr, s.receiver.get(), nullptr);
    s.receiver.release()->deleteLater();  // may be inside one of its own slots
  }
  if (!reply->isFinished() && !isStatusAnswer(s) && reply->error() == QNetworkReply::NoError) reply->abort();
  // Deferred, because the call may come from a handler of the reply's own signal, such as
  // redirected.
  reply->deleteLater();
}

// Waits until cond() holds, the reply has finished, or the limit passes (0: no limit).
QCoro::Task<void> waitFor(StatePtr s, std::function<bool()> cond, qint64 limitMs, QString what) {
  if (cond()) co_return;
  bool timedOut = false;
  quint64 timer = 0;
  std::weak_ptr<HttpCall::State> weak = s;
  if (limitMs > 0) {
    timer = s->clock->schedule(limitMs, [weak, &timedOut] {
      if (auto live = weak.lock()) {
        timedOut = true;
        live->wake();
      }
    });
  }
  // The timer's callback writes to timedOut in this coroutine's frame, so a pending timer must be
  // cancelled on every way out, exceptions included.
  struct CancelTimer {
    timing::Clock* clock;
    quint64& id;
    ~CancelTimer() {
      if (id != 0) clock->cancel(id);
    }
  } cancelTimer{s->clock, timer};
  // Different signals can wake the wait, so the condition is tested anew each time, and before the
  // time-out: data that arrived along with it still counts.
  while (!cond()) {
    if (s->aborted) throw HttpError(HttpError::Kind::cancelled, QStringLiteral("request cancelled"));
    if (timedOut) {
      timer = 0;
      dropReply(*s);
      throw HttpError(HttpError::Kind::timeout, QStringLiteral("time-out waiting for ") + what);
    }
    // Returns normally although cond() is false; the callers look at the state to tell an ended
    // reply from a met condition.
    if (s->finished) co_return;
    async::Completion<void> woken;
    s->waiter = woken;
    co_await woken.wait();
  }
}

// The reply is gone after an abort or a refused redirect too, so these reasons are tested before
// the missing reply. A call made after a time-out reports "request closed".
void failIfBroken(const HttpCall::State& s) {
  if (s.aborted) throw HttpError(HttpError::Kind::cancelled, QStringLiteral("request cancelled"));
  if (s.redirectRefused) throw HttpError(HttpError::Kind::network, QStringLiteral("redirect to a refused address"));
  if (!s.reply) throw HttpError(HttpError::Kind::cancelled, QStringLiteral("request closed"));
}

}  // namespace

HttpCall::HttpCall(QNetworkAccessManager& manager, timing::Clock& clock, Limits limits, RedirectCheck allowRedirect)
    : _s(std::make_shared<State>()) {
  _s->manager = &manager;
  // Kept as a plain pointer: the clock must outlive the exchange, including a coroutine still
  // waiting on it.
  _s->clock = &clock;
  _s->limits = limits;
  _s->allowRedirect = std::move(allowRedirect);
}

HttpCall::~HttpCall() {
  // Set before wake(), so that the resumed wait ends with the cancelled error rather than
  // returning as for a finished reply.
  _s->aborted = true;
  dropReply(*_s);
  _s->wake();
}

QCoro::Task<void> HttpCall::get(QNetworkRequest request) { return _send(std::move(request), "GET", {}); }

QCoro::Task<void> HttpCall::post(QNetworkRequest request, QByteArray body) {
  return _send(std::move(request), "POST", std::move(body));
}

QCoro::Task<void> HttpCall::_send(QNetworkRequest request, QByteArray verb, QByteArray body) {
  StatePtr s = _s;
  if (s->started) throw HttpError(HttpError::Kind::network, QStringLiteral("request already sent"));
  s->started = true;
  if (!s->manager) throw HttpError(HttpError::Kind::cancelled, QStringLiteral("client closed"));

  // Without a check nothing is followed, and readHead then accepts the redirect status itself as
  // the answer.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, s->allowRedirect
                                                                     ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                                     : QNetworkRequest::ManualRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setTransferTimeout(0);
  // HTTP/1.1 only: the phases above are told apart by the reply's requestSent signal.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  QNetworkReply* reply = verb == "POST" ? s->manager->post(request, body) : s->manager->get(request);
  s->reply = reply;
  s->receiver = std::make_unique<QObject>();
  QObject* receiver = s->receiver.get();
  reply->setReadBufferSize(kReadBufferBytes);
  std::weak_ptr<State> weak = s;
  QObject::connect(reply, &QNetworkReply::requestSent, receiver, [weak] {
    if (auto live = weak.lock()) {
      live->sent = true;
      live->wake();
    }
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, receiver, [weak] {
    if (auto live = weak.lock()) {
      readHead(*live);
      live->wake();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, receiver, [weak] {
    if (auto live = weak.lock()) live->wake();
  });
  QObject::connect(reply, &QNetworkReply::redirected, receiver, [weak](const QUrl& target) {
    auto live = weak.lock();
    if (!live || !live->reply) return;
    if (live->allowRedirect && live->allowRedirect(target)) {
      // The request goes out again to the new address. A head phase already running keeps its one
      // timer, so its limit covers the further hops as well.
      live->sent = false;
      Q_EMIT live->reply->redirectAllowed();
    } else {
      live->redirectRefused = true;
      dropReply(*live);
    }
    live->wake();
  });
  QObject::connect(reply, &QNetworkReply::finished, receiver, [weak] {
    if (auto live = weak.lock()) {
      // Set before readHead, which, when a redirect check exists, takes a redirect status as the
      // answer only once the reply has finished.
      live->finished = true;
      readHead(*live);
      live->wake();
    }
  });
  // Covers a reply deleted from outside, for example along with its manager: the QPointer is then
  // null and failIfBroken raises.
  QObject::connect(reply, &QObject::destroyed, receiver, [weak] {
    if (auto live = weak.lock()) {
      live->finished = true;
      live->wake();
    }
  });

  // Named locals only inside co_await expressions: g++ 12 can destroy temporaries of
  // such an expression twice.
  const std::function<bool()> opened = [s] { return s->sent || s->head; };
  const std::function<bool()> answered = [s] { return s->head; };
  const QString connectionPhase = QStringLiteral("the connection");
  const QString headPhase = QStringLiteral("the response head");
  co_await waitFor(s, opened, s->limits.openMs, connectionPhase);
  failIfBroken(*s);
  co_await waitFor(s, answered, s->limits.headMs, headPhase);
  failIfBroken(*s);
  // Both waits also end when the reply finishes without a head, as after a failed connection. A
  // status such as 404 does have a head and returns normally, so the caller must look at status().
  if (!s->head) {
    const QString text =
        s->reply->error() != QNetworkReply::NoError ? s->reply->errorString() : QStringLiteral("no response");
    throw HttpError(HttpError::Kind::network, text);
  }
}

int HttpCall::status() const { return _s->status; }

qint64 HttpCall::contentLength() const { return _s->length; }

QCoro::Task<std::optional<QByteArray>> HttpCall::nextChunk() {
  StatePtr s = _s;
  for (;;) {
    failIfBroken(*s);
    QNetworkReply* reply = s->reply;
    // Buffered bytes go out before the end or an error is looked at, so what arrived ahead of a
    // failure is still delivered.
    if (reply->bytesAvailable() > 0) co_return reply->read(kReadBufferBytes);
    if (s->finished) {
      const auto error = reply->error();
      if (error != QNetworkReply::NoError && !isStatusAnswer(*s)) {
        throw HttpError(HttpError::Kind::network, reply->errorString());
      }
      co_return std::nullopt;
    }
    qint64 limit = s->limits.idleMs;
    if (s->limits.bodyMs > 0) {
      // What remains of the body limit, at least 1 because waitFor takes 0 as no limit. With the
      // head at 1000, bodyMs 20000 and the clock at 15000, 6000 remain; an idleMs of 10000 is then
      // shortened to 6000.
      const qint64 left = std::max<qint64>(1, s->headAtMs + s->limits.bodyMs - s->clock->monotonicMs());
      limit = limit > 0 ? std::min(limit, left) : left;
    }
    const std::function<bool()> readable = [s] { return s->reply && s->reply->bytesAvailable() > 0; };
    const QString bodyPhase = QStringLiteral("the response body");
    co_await waitFor(s, readable, limit, bodyPhase);
  }
}

QCoro::Task<QByteArray> HttpCall::readAll(qint64 maxBytes) {
  QByteArray all;
  while (auto chunk = co_await nextChunk()) {
    // Tested before appending, so the result never exceeds maxBytes. With a limit of 10 and 6
    // bytes held, a chunk of 4 is taken and one of 5 aborts the exchange.
    if (all.size() + chunk->size() > maxBytes) {
      abort();
      throw HttpError(HttpError::Kind::network, QStringLiteral("response body too large"));
    }
    all.append(*chunk);
  }
  co_return all;
}

// Leaves the status and length already read in place. A second call finds no reply to drop.
void HttpCall::abort() {
  _s->aborted = true;
  dropReply(*_s);
  _s->wake();
}
