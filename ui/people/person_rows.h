#pragma once
// The one list of people rows that the contacts pane, the calls pane, the new-call picker
// and the group member dialogs show (PersonRow.qml draws one row). Each screen fills it
// with the rows it computed from the node; a refill changes the list in place (rows
// inserted, moved, removed and changed, matched by their key), so the list keeps its
// scroll position and its pop-ups.
#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "keyed_rows.h"

struct PersonRow {
  QString key;                                      // the row's identity in its list; "" for the id
  QString id;                                       // peer id (the avatar's colour and picture)
  QString name;                                     // avatar initials and the title
  QString titleSuffix;                              // after the name, as " (bạn)"
  bool titleBold = false;                           // a missed call
  QString titleIcon;                                // an icon after the title (Material Icons name)
  bool pinned = false;                              // a pin icon after the title
  bool muted = false;                               // a bell-off icon after the title
  QString badge;                                    // a role pill after the title
  QString subtitle;                                 // the second line
  QString subtitleColor = QStringLiteral("muted");  // "muted", "accent", "outline"
  QString leadingIcon;                              // an icon before the subtitle (a call's direction)
  QString leadingIconColor;                         // "error", "primary", "accent"
  std::optional<bool> online;                       // presence dot; none: no dot
  int avatarRadius = 20;
  bool avatarTapToView = false;  // a tap on the avatar opens the picture viewer
  bool calls = false;            // the two call buttons
  bool plainCalls = false;       // ... as plain icon buttons, not the compact round ones
  bool menu = false;             // the "Tùy chọn" menu button
  QVariantList menuItems;        // [{key, label}], read when the menu opens
  std::optional<bool> ticked;    // a tick box; none: no tick box
  bool inert = false;            // a tap on the row does nothing

  QString rowKey() const { return key.isEmpty() ? id : key; }
  friend bool operator==(const PersonRow&, const PersonRow&) = default;
};

class PersonListModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    TitleSuffixRole,
    TitleBoldRole,
    TitleIconRole,
    PinnedRole,
    MutedRole,
    BadgeRole,
    SubtitleRole,
    SubtitleColorRole,
    LeadingIconRole,
    LeadingIconColorRole,
    OnlineRole,  // null, true or false
    AvatarRadiusRole,
    AvatarTapToViewRole,
    CallsRole,
    PlainCallsRole,
    MenuRole,
    MenuItemsRole,
    TickableRole,
    TickedRole,
    InertRole,
  };
  Q_ENUM(Role)

  explicit PersonListModel(QObject* parent = nullptr) : KeyedListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(_rows.size()); }

  const QList<PersonRow>& rows() const { return _rows; }
  // Changes the list in place to hold `rows`; answers what it did.
  keyed_rows::Edits setRows(const QList<PersonRow>& rows);
  // The row's data by role name, for tests and tools.
  Q_INVOKABLE QVariantMap get(int row) const;

  // What the rows ask for; the screen that fills the list answers.
  Q_INVOKABLE void activate(const QString& id) { Q_EMIT activated(id); }
  Q_INVOKABLE void chooseMenu(const QString& id, const QString& key) { Q_EMIT menuChosen(id, key); }
  Q_INVOKABLE void call(const QString& id, bool video) { Q_EMIT callRequested(id, video); }
  // The menu of the row when it opens ([{key, label}]): the provider's answer, else the
  // row's own items.
  Q_INVOKABLE QVariantList menuItemsFor(const QString& id) const;
  std::function<QVariantList(const QString& id)> menuProvider;

 Q_SIGNALS:
  void countChanged();
  void activated(const QString& id);
  void menuChosen(const QString& id, const QString& key);
  void callRequested(const QString& id, bool video);

 private:
  QList<PersonRow> _rows;
};
