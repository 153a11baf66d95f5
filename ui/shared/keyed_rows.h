#pragma once
// Brings a list model's rows to a new list in place: rows that are gone are removed (a
// run at a time, from the end), rows that moved are moved, new rows inserted and rows
// whose data differ changed, each step announced to the views, so they keep their
// selection, scroll position and open pop-ups. Rows are matched by their key.
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <type_traits>
#include <utility>

namespace keyed_rows {

struct Edits {
  int inserted = 0, removed = 0, moved = 0, changed = 0;
};

}  // namespace keyed_rows

// A list model whose rows are kept in a QList and changed in place by key.
class KeyedListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  using QAbstractListModel::QAbstractListModel;

 protected:
  // Makes `rows` equal to `next`; `changed(i, before, after)` announces a changed row.
  template <typename Row, typename KeyOf, typename Changed>
  keyed_rows::Edits applyKeyed(QList<Row>& rows, const QList<Row>& next, KeyOf keyOf, Changed changed) {
    keyed_rows::Edits edits;
    QSet<std::decay_t<decltype(keyOf(std::declval<const Row&>()))>> wanted;
    wanted.reserve(next.size());
    for (const Row& r : next) wanted.insert(keyOf(r));

    // Rows that are gone, from the end, a run at a time.
    for (int i = int(rows.size()) - 1; i >= 0;) {
      if (wanted.contains(keyOf(rows[i]))) {
        --i;
        continue;
      }
      int first = i;
      while (first > 0 && !wanted.contains(keyOf(rows[first - 1]))) --first;
      beginRemoveRows({}, first, i);
      rows.remove(first, i - first + 1);
      endRemoveRows();
      edits.removed += i - first + 1;
      i = first - 1;
    }

    for (int i = 0; i < next.size(); ++i) {
      const Row& want = next[i];
      if (i >= rows.size() || keyOf(rows[i]) != keyOf(want)) {
        int j = -1;
        for (int k = i + 1; k < rows.size(); ++k)
          if (keyOf(rows[k]) == keyOf(want)) {
            j = k;
            break;
          }
        if (j < 0) {
          beginInsertRows({}, i, i);
          rows.insert(i, want);
          endInsertRows();
          ++edits.inserted;
          continue;
        }
        beginMoveRows({}, j, j, {}, i);
        rows.move(j, i);
        endMoveRows();
        ++edits.moved;
      }
      if (!(rows[i] == want)) {
        const Row before = rows[i];
        rows[i] = want;
        changed(i, before, rows[i]);
        ++edits.changed;
      }
    }
    return edits;
  }
};

// Rows of plain values (one QVariantMap each, the same members in every row) kept in place
// by the member `keyName`. A delegate reads its row as the role `rowData` (the whole map) or
// member by member as roles of their own names; a changed row announces both.
class KeyedRowsModel : public KeyedListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `members`: the members every row has, in the order of their roles.
  KeyedRowsModel(QString keyName, QStringList members, QObject* parent = nullptr)
      : KeyedListModel(parent), _keyName(std::move(keyName)), _members(std::move(members)) {}

  int count() const { return int(_rows.size()); }
  const QList<QVariantMap>& rows() const { return _rows; }

  // Brings the rows to `next` in place (rows with the same key stay where the view has them).
  keyed_rows::Edits setRows(const QList<QVariantMap>& next) {
    const int before = count();
    const keyed_rows::Edits edits = applyKeyed(
        _rows, next, [this](const QVariantMap& r) { return r.value(_keyName).toString(); },
        [this](int i, const QVariantMap&, const QVariantMap&) {
          const QModelIndex at = index(i);
          emit dataChanged(at, at);
        });
    if (count() != before) emit countChanged();
    return edits;
  }

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= count()) return {};
    const QVariantMap& row = _rows[index.row()];
    if (role == kRowRole) return row;
    const int member = role - kRowRole - 1;
    if (member >= 0 && member < _members.size()) return row.value(_members[member]);
    return {};
  }
  QHash<int, QByteArray> roleNames() const override {
    QHash<int, QByteArray> names{{kRowRole, QByteArrayLiteral("rowData")}};
    for (int i = 0; i < _members.size(); ++i) names.insert(kRowRole + 1 + i, _members[i].toUtf8());
    return names;
  }

 Q_SIGNALS:
  void countChanged();

 private:
  static constexpr int kRowRole = Qt::UserRole + 1;
  QString _keyName;
  QStringList _members;
  QList<QVariantMap> _rows;
};
