#pragma once
// The emoji and sticker vocabulary of the app. A sticker is an ordinary text message
// whose whole text is the sticker's id ("sticker:" + a name); every client that knows the
// id draws the message as a sticker card, others show the text.
//
// QML side: `ChatEmotions` (singleton) gives the tables to the drawer and the cards;
// StickerCard.qml and EmojiStickerDrawer.qml draw them.
#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <utility>

struct StickerItem {
  QString id;        // "sticker:<name>", the text that is sent
  QString emoji;     // drawn large on the card
  QString title;     // bold caption, also the summary text of the sticker
  QString subtitle;  // second caption
  QColor first;      // tints the card's border, shadow and title
  QColor second;     // carried with the sticker, not drawn
};

namespace ChatEmotionData {
inline const QString kStickerPrefix = QStringLiteral("sticker:");
// The 16 stickers in drawer order.
const QList<StickerItem>& stickers();
// The 178 emoji in four categories, in drawer order (name, emoji).
const QList<std::pair<QString, QStringList>>& emojiCategories();
// The sticker whose id equals the whole text exactly (case and all), else null.
const StickerItem* findSticker(const QString& text);
}  // namespace ChatEmotionData

class ChatEmotionsHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChatEmotions)
  QML_SINGLETON
  // [{id, emoji, title, subtitle, color}] in table order.
  Q_PROPERTY(QVariantList stickers READ stickers CONSTANT)
  Q_PROPERTY(QStringList categories READ categories CONSTANT)
  Q_PROPERTY(QString firstCategory READ firstCategory CONSTANT)
 public:
  using QObject::QObject;
  QVariantList stickers() const;
  QStringList categories() const;
  QString firstCategory() const { return categories().value(0); }
  Q_INVOKABLE QStringList emojiOf(const QString& category) const;
  // The sticker of a text as {id, emoji, title, subtitle, color}, or an empty map.
  Q_INVOKABLE QVariantMap sticker(const QString& text) const;
  static QVariantMap toMap(const StickerItem& s);
};
