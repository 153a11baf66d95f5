/*
 * Turns errors into reports stamped with the machine id and network summary, and queues them in
 * the reporter, which a timer and stop() both drain through gui(). start() comes first, because
 * both ghiNhan() overloads return early while _machineId is empty. The reporter asks back through
 * _reportsAllowed(), so the user's switch and the endpoint rule stay decided here. Coroutines and
 * callbacks hold a QPointer to the watcher and test it before using members.
 */
#include "error_watcher.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "async.h"
#include "crypto.h"
#include "dialogs.h"
#include "files.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node_starter.h"
#include "records/models.h"
#include "relay/bridge_client.h"
#include "store/app_log.h"
#include "store/settings.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace {

// Under the automated test runner reports go to loopback only, whatever the endpoint.
bool endpointAllowed(const QUrl& endpoint) { return settings::bridgeDialAllowed(endpoint.host()); }

}  // namespace

TheoDoiLoi::TheoDoiLoi(AppNode* node, QString supportDir) : TheoDoiLoi(node, std::move(supportDir), Options{}) {}

TheoDoiLoi::TheoDoiLoi(AppNode* node, QString supportDir, Options options)
    : node(node),
      supportDir(std::move(supportDir)),
      _clock(options.clock != nullptr ? *options.clock : timing::defaultClock()) {
  QPointer<TheoDoiLoi> self(this);
  _nguoi = std::make_unique<NguoiBaoLoi>(
      options.endpoint, [self] { return self && self->_reportsAllowed(); }, _clock);
}

TheoDoiLoi::~TheoDoiLoi() = default;

// A destroyed node counts as a refusal, so nothing is permitted without settings to read.
bool TheoDoiLoi::_reportsAllowed() const {
  // The live settings, read afresh on every use: the switch counts from the next report.
  if (!node || !node->settings().sendErrorReports) return false;
  return endpointAllowed(_nguoi->endpoint);
}

QCoro::Task<void> TheoDoiLoi::start() {
  QPointer<TheoDoiLoi> self(this);
  QCoro::Task<QString> reading = _docMaMay();
  const QString id = co_await std::move(reading);
  // The watcher may be gone when the await resumes; no member may be touched before this check.
  if (!self) co_return;
  // From here on ghiNhan() accepts errors, even before the timer runs.
  _machineId = id;
  _timer = std::make_unique<timing::Timer>(_clock);
  connect(_timer.get(), &timing::Timer::timeout, this, [self] {
    if (!self) return;
    // Not awaited: a tick during a slow upload finds the queue busy and does nothing.
    NguoiBaoLoi* nguoi = self->_nguoi.get();
    async::guard(QStringLiteral("gửi báo cáo lỗi"), [nguoi, self]() -> QCoro::Task<void> {
      if (!self) co_return;
      co_await nguoi->gui();
    });
  });
  _timer->start(period, true);
}

void TheoDoiLoi::ghiNhan(std::exception_ptr error, std::optional<QString> stack) {
  if (!_machineId) return;
  // Building the report is inside the wrapper too, so a throw from _mang() or tu() costs one
  // report instead of coming back through the error hooks.
  ignore::call("reporting an error never raises one of its own", [&] {
    _nguoi->them(BaoCaoLoi::tu(error, std::move(stack), *_machineId, _mang(), AppLog::recent(), _clock));
  });
}

void TheoDoiLoi::ghiNhan(QString errorType, QString errorText, std::optional<QString> stack) {
  if (!_machineId) return;
  ignore::call("reporting an error never raises one of its own", [&] {
    _nguoi->them(BaoCaoLoi::tu(std::move(errorType), std::move(errorText), std::move(stack), *_machineId, _mang(),
                               AppLog::recent(), _clock));
  });
}

QCoro::Task<void> TheoDoiLoi::stop() {
  // Dropping the timer first means no tick can start an upload beside the last one.
  _timer.reset();
  // Returns at once when a periodic upload is still running.
  co_await _nguoi->gui();
}

// With three direct rows, one closed, one relayed and one direct, this gives peers = 2 and lan =
// true. Without a node or chat node the default summary is returned.
TinhTrangMang TheoDoiLoi::_mang() const {
  TinhTrangMang mang;
  ChatNode* chat = node ? node->chatNode() : nullptr;
  if (chat == nullptr) return mang;
  const BridgeClient* bridge = chat->bridge();
  mang.relay = bridge != nullptr && bridge->state() == BridgeState::online;
  for (const Conversation& row : chat->conversations()) {
    if (models::isGroupConversation(row.id)) continue;
    const PeerPtr peer = chat->peer(row.id);
    if (!peer) continue;  // the own notes
    const ChannelPtr& channel = peer->channel;
    if (!channel || channel->closed()) continue;
    mang.peers += 1;
    // A channel with no transport still counts in peers but says nothing about lan.
    if (channel->transport() && !channel->transport()->viaRelay()) mang.lan = true;
  }
  return mang;
}

QString TheoDoiLoi::newMachineId() {
  static const char kDigits[] = "0123456789abcdef";
  const QByteArray draws = crypto::randomBytes(kMachineIdLength);
  QString id;
  id.reserve(kMachineIdLength);
  // 16 divides 256: the low four bits of a random byte are one uniform draw of 0 to 15.
  for (const char byte : draws) id.append(QLatin1Char(kDigits[static_cast<unsigned char>(byte) & 0x0f]));
  return id;
}

QCoro::Task<QString> TheoDoiLoi::_docMaMay() {
  const QString file = QDir(supportDir).filePath(kMachineIdFile);
  try {
    if (const std::optional<QByteArray> bytes = files::readIfExists(file)) {
      QStringDecoder decoder(QStringDecoder::Utf8);
      // Converting to QString is what runs the decoder, so hasError() must be asked after this
      // line.
      const QString text = decoder.decode(*bytes);
      if (!decoder.hasError()) {
        const QString trimmed = dialogs::trimText(text);
        if (trimmed.size() == kMachineIdLength) co_return trimmed;
      }
    }
  } catch (...) {
    ignore::caught("an unreadable id is replaced below");
  }
  const QString id = newMachineId();
  // If the write fails, the id serves this run only and the next start draws another.
  ignore::call("the new id is used in any case", [&] {
    files::makeDirs(QFileInfo(file).absolutePath(), 0700);
    files::writeAtomic(file, id.toLatin1(), 0600);
  });

  co_return id;
}
