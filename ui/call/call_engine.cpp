#include "call_engine.h"

namespace call_engine {

QList<TrackPtr> MediaStream::_ofKind(const QString& kind) const {
  QList<TrackPtr> out;
  for (const TrackPtr& track : tracks())
    if (track && track->kind() == kind) out.append(track);
  return out;
}

QString stateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::fresh:
      return QStringLiteral("new");
    case ConnectionState::connecting:
      return QStringLiteral("connecting");
    case ConnectionState::connected:
      return QStringLiteral("connected");
    case ConnectionState::disconnected:
      return QStringLiteral("disconnected");
    case ConnectionState::failed:
      return QStringLiteral("failed");
    case ConnectionState::closed:
      return QStringLiteral("closed");
  }
  return QStringLiteral("new");
}

namespace {

// STAND-IN: no media engine on this build yet.
class UnavailableEngine final : public CallEngine {
 public:
  QCoro::Task<ConnectionPtr> createConnection(Json configuration) override {
    Q_UNUSED(configuration);
    throw CallEngineError("no media engine for calls on this build");
    co_return {};
  }
  QCoro::Task<StreamPtr> getUserMedia(Json constraints) override {
    Q_UNUSED(constraints);
    throw CallEngineError("no media engine for calls on this build");
    co_return {};
  }
  void release() override {}
};

}  // namespace

std::unique_ptr<CallEngine> makeUnavailableEngine() { return std::make_unique<UnavailableEngine>(); }

}  // namespace call_engine
