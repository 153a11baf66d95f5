/*
 * Filters a stream's tracks by kind and turns connection states into text.
 */
#include "call_engine.h"

namespace call_engine {

QList<TrackPtr> MediaStream::_ofKind(const QString& kind) const {
  QList<TrackPtr> out;
  // Null entries are skipped and the stream's order is kept; no match gives an empty list.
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
  // Reached only by a value outside the enum, as every enumerator returns above.
  return QStringLiteral("new");
}

}  // namespace call_engine
