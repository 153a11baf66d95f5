#pragma once
// Small helpers for the chat-store tests and the crash-test writer: ids, items, a group
// document, and reading the store's files back.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include "json.h"
#include "records/groups.h"
#include "records/models.h"

namespace storefixture {

// A peer id (40 lower-case hex digits) made from a number.
inline QString peerId(quint64 n) { return QString::number(n, 16).rightJustified(40, QLatin1Char('0')); }

// A lower-case UUID made from a number.
inline QString uuid(quint64 n) {
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

inline QString groupKey(quint64 n) { return QStringLiteral("g_") + uuid(n); }

inline ChatItem item(const QString& id, const QString& conversation, qint64 tsMs, const QString& text = {},
                     MessageStatus status = MessageStatus::sent) {
  return ChatItem(id, true, conversation, models::timeFromMs(tsMs),
                  {.text = text.isNull() ? std::optional<QString>() : std::optional<QString>(text), .status = status});
}

// A group document that Group::parse accepts (the signature is not checked on loading).
inline Group group(quint64 n, const QString& member, const QString& name = QStringLiteral("Nhóm thử")) {
  Json members = Json::array();
  members.push_back({{"id", json::toStd(member)}, {"name", "A"}});
  Json body = Json::object();
  body["id"] = json::toStd(uuid(n));
  body["name"] = json::toStd(name);
  body["creator"] = json::toStd(member);
  body["members"] = members;
  body["pic"] = "";
  body["owner"] = json::toStd(member);
  body["admins"] = Json::array();
  body["invite"] = "everyone";
  body["version"] = 1;
  body["by"] = json::toStd(member);
  body["ts"] = 1;
  return Group::parse(Envelope{QString::fromUtf8(json::dump(body)), QStringLiteral("c2ln"), QStringLiteral("cHVi")});
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// The lines of a journal, each parsed (nothing for a line that is not JSON).
inline QList<std::optional<Json>> journalLines(const QString& path) {
  QList<std::optional<Json>> out;
  for (const QByteArray& line : readFile(path).split('\n')) {
    if (line.isEmpty()) continue;
    out.append(json::tryParse(line));
  }
  return out;
}

inline QByteArray itemLine(const ChatItem& item) { return json::dump(item.toJson()) + '\n'; }

}  // namespace storefixture
