#pragma once
// The two views of contact cards: the picker that chooses whom to introduce
// (contact_card::showContactCardPicker, ContactCardPicker.qml over ContactCardPickerModel)
// and the card as the message list draws it (ContactCardBubble.qml over ContactCardState),
// whose action follows the node's state and whose add button saves the person after the
// confirmation (ConfirmAddContact.qml).
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "records/contact_card.h"
#include "records/models.h"

class ChatNode;

namespace contact_card {

inline constexpr double kPickerMaxWidth = 440;
inline constexpr double kPickerMaxHeight = 620;
inline constexpr double kBubbleMaxWidth = 272;

inline QString kPickerTitle() { return QCoreApplication::translate("contact_card_views", "Gửi danh thiếp"); }
inline QString kPickerIntro() {
  return QCoreApplication::translate(
      "contact_card_views",
      "Chọn một người trong danh bạ để giới thiệu. Người nhận sẽ thấy tên và mã định danh, và tự quyết có lưu lại hay "
      "không.");
}
inline QString kNobody() {
  return QCoreApplication::translate("contact_card_views", "Danh bạ của bạn chưa có ai để giới thiệu.");
}

// The candidates listed for the query: all for a blank one, else those whose folded name
// contains the folded, trimmed query or whose id contains the trimmed query lower-cased.
QList<Contact> filterCandidates(const QList<Contact>& candidates, const QString& query);

// The picker: the chosen person's id, or nothing when it was closed without a choice.
QCoro::Task<std::optional<QString>> showContactCardPicker(QObject* context, ChatNode* node, QString conversationId);

// The confirmation before a card's person is saved: true only for "Thêm".
QCoro::Task<bool> confirmAdd(QObject* context, ContactCard card, QString name);

}  // namespace contact_card

// The picker's state: the candidates and the query as typed.
class ContactCardPickerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by contact_card::showContactCardPicker")
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  // [{id, name, fingerprint}] of the listed people.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  // How many people can be introduced (whatever the query lists).
  Q_PROPERTY(int candidateCount READ candidateCount CONSTANT)

 public:
  explicit ContactCardPickerModel(QList<Contact> candidates, QObject* parent = nullptr);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  QVariantList rows() const;
  QString emptyText() const;
  int candidateCount() const { return int(_candidates.size()); }
  Q_INVOKABLE double sideMargin(double windowWidth) const { return windowWidth >= 480 ? 40 : 12; }
  Q_INVOKABLE bool takesFocus(double windowWidth) const { return windowWidth >= 600; }

 Q_SIGNALS:
  void changed();

 private:
  QList<Contact> _candidates;
  QString _query;
};

// One card in the message list: the person's name (the fingerprint for a card without
// one), the action the node offers for it now (rebuilt on every change of the node), and
// the add button's work.
class ContactCardState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString uid READ uid WRITE setUid NOTIFY inputsChanged)
  Q_PROPERTY(QString cardName READ cardName WRITE setCardName NOTIFY inputsChanged)
  Q_PROPERTY(bool mine READ mine WRITE setMine NOTIFY inputsChanged)
  // The message list's model, whose contactAdded(name) runs after the person was saved.
  Q_PROPERTY(QObject* list READ list WRITE setList NOTIFY inputsChanged)

  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
  Q_PROPERTY(bool showFingerprint READ showFingerprint NOTIFY changed)
  // "add", "blocked", "saved", "self".
  Q_PROPERTY(QString action READ action NOTIFY changed)
  Q_PROPERTY(QString noteIcon READ noteIcon NOTIFY changed)
  Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
  // A ChatColors field: "danger", "inkSoft" or "muted".
  Q_PROPERTY(QString noteColor READ noteColor NOTIFY changed)
  Q_PROPERTY(QString fill READ fill NOTIFY changed)
  Q_PROPERTY(QString secondary READ secondary NOTIFY changed)

 public:
  explicit ContactCardState(QObject* parent = nullptr);
  QString uid() const { return _card.uid; }
  void setUid(const QString& uid);
  QString cardName() const { return _card.name; }
  void setCardName(const QString& name);
  bool mine() const { return _mine; }
  void setMine(bool mine);
  QObject* list() const { return _list; }
  void setList(QObject* list);
  ContactCard card() const { return _card; }

  QString name() const;
  QString fingerprint() const;
  bool showFingerprint() const { return !_card.name.isEmpty(); }
  QString action() const;
  QString noteIcon() const;
  QString noteText() const;
  QString noteColor() const;
  QString fill() const { return _mine ? QStringLiteral("accentSoft") : QStringLiteral("card"); }
  QString secondary() const { return _mine ? QStringLiteral("inkSoft") : QStringLiteral("muted"); }

  // "Thêm vào danh bạ" (not awaited).
  Q_INVOKABLE void add();
  QCoro::Task<void> _add();

 Q_SIGNALS:
  void inputsChanged();
  void changed();
  // The person was saved, with the card's shown name (after the list was told).
  void added(const QString& name);

 protected:
  void nodeSet() override;

 private:
  ContactCard _card;
  bool _mine = false;
  QPointer<QObject> _list;
};
