/*
 * Exposes person rows to QML by named roles and updates them through keyed edits instead of a
 * model reset. setRows is the way new content enters; data and get read from the same stored list,
 * and get combines roleNames with data to give one row as a map.
 */
#include "person_rows.h"

// Each role needs an entry here and a case in data: without the entry QML and get cannot see it,
// without the case it reads as an invalid value.
QHash<int, QByteArray> PersonListModel::roleNames() const {
  return {
      {IdRole, "peerId"},
      {NameRole, "name"},
      {TitleSuffixRole, "titleSuffix"},
      {TitleBoldRole, "titleBold"},
      {TitleIconRole, "titleIcon"},
      {PinnedRole, "pinned"},
      {MutedRole, "muted"},
      {BadgeRole, "badge"},
      {SubtitleRole, "subtitle"},
      {SubtitleColorRole, "subtitleColor"},
      {LeadingIconRole, "leadingIcon"},
      {LeadingIconColorRole, "leadingIconColor"},
      {OnlineRole, "online"},
      {AvatarRadiusRole, "avatarRadius"},
      {AvatarTapToViewRole, "avatarTapToView"},
      {CallsRole, "calls"},
      {PlainCallsRole, "plainCalls"},
      {MenuRole, "menu"},
      {MenuItemsRole, "menuItems"},
      {TickableRole, "tickable"},
      {TickedRole, "ticked"},
      {InertRole, "inert"},
  };
}

QVariant PersonListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= _rows.size()) return {};
  const PersonRow& r = _rows[index.row()];
  switch (role) {
    case IdRole:
      return r.id;
    case Qt::DisplayRole:
    case NameRole:
      return r.name;
    case TitleSuffixRole:
      return r.titleSuffix;
    case TitleBoldRole:
      return r.titleBold;
    case TitleIconRole:
      return r.titleIcon;
    case PinnedRole:
      return r.pinned;
    case MutedRole:
      return r.muted;
    case BadgeRole:
      return r.badge;
    case SubtitleRole:
      return r.subtitle;
    case SubtitleColorRole:
      return r.subtitleColor;
    case LeadingIconRole:
      return r.leadingIcon;
    case LeadingIconColorRole:
      return r.leadingIconColor;
    case OnlineRole:
      // A missing presence is sent as an explicit null, so QML can tell it from offline, which is
      // false.
      return r.online ? QVariant(*r.online) : QVariant::fromValue(nullptr);
    case AvatarRadiusRole:
      return r.avatarRadius;
    case AvatarTapToViewRole:
      return r.avatarTapToView;
    case CallsRole:
      return r.calls;
    case PlainCallsRole:
      return r.plainCalls;
    case MenuRole:
      return r.menu;
    case MenuItemsRole:
      return r.menuItems;
    case TickableRole:
      // The optional is spread over two roles: TickedRole is false both for an empty box and for
      // no box, and only this role tells them apart.
      return r.ticked.has_value();
    case TickedRole:
      return r.ticked.value_or(false);
    case InertRole:
      return r.inert;
    default:
      return {};
  }
}

keyed_rows::Edits PersonListModel::setRows(const QList<PersonRow>& rows) {
  // Taken before applyKeyed edits _rows, so that countChanged stays silent when rows only move,
  // change or replace one another. The callback's dataChanged names no roles, which makes views
  // reread the whole row.
  const qsizetype before = _rows.size();
  const keyed_rows::Edits edits = applyKeyed(
      _rows, rows, [](const PersonRow& r) { return r.rowKey(); },
      [this](int i, const PersonRow&, const PersonRow&) { Q_EMIT dataChanged(index(i), index(i)); });
  if (before != _rows.size()) Q_EMIT countChanged();
  return edits;
}

QVariantMap PersonListModel::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= _rows.size()) return out;
  const QHash<int, QByteArray> names = roleNames();
  for (auto it = names.begin(); it != names.end(); ++it)
    out.insert(QString::fromUtf8(it.value()), data(index(row), it.key()));
  return out;
}

QVariantList PersonListModel::menuItemsFor(const QString& id) const {
  // A provider that is set has the last word: its empty answer does not fall back to the row's
  // items.
  if (menuProvider) return menuProvider(id);
  for (const PersonRow& row : _rows)
    if (row.id == id) return row.menuItems;
  return {};
}
