/*
 * Keeps the fixed sticker and emoji tables and answers lookups in them, both for C++ callers and,
 * through the helper at the end, for QML. Each table is built on the first call that needs it and
 * then shared by reference. Its captions go through the translator at that moment, so a translator
 * installed later does not change them. Recognising a sticker message is an exact match of its
 * text against the table ids, and the helper turns the match into a map that QML can read.
 */
#include "chat_emotions.h"

#include <QCoreApplication>

namespace ChatEmotionData {

// The table lives until the program ends and is not changed after it is built. findSticker()
// relies on this, because it hands out pointers to the elements.
const QList<StickerItem>& stickers() {
  static const QList<StickerItem> table = [] {
    // The captions arrive as raw literals. QT_TRANSLATE_NOOP at the call only marks them for the
    // string extractor and returns them unchanged, so the lookup has to happen here, under the
    // same "chat_emotions" context. QColor::fromRgb() ignores the alpha bits, so a six-digit value
    // such as 0xFF5252 gives an opaque colour.
    auto s = [](const char* name, const char* emoji, const char* title, const char* subtitle, QRgb a, QRgb b) {
      return StickerItem{kStickerPrefix + QString::fromUtf8(name),
                         QString::fromUtf8(emoji),
                         QCoreApplication::translate("chat_emotions", title),
                         QCoreApplication::translate("chat_emotions", subtitle),
                         QColor::fromRgb(a),
                         QColor::fromRgb(b)};
    };
    return QList<StickerItem>{
        s("love", "\u2764\ufe0f", QT_TRANSLATE_NOOP("chat_emotions", "Yêu thương"),
          QT_TRANSLATE_NOOP("chat_emotions", "Thả tim"), 0xFF5252, 0xFF1744),
        s("like", "👍", QT_TRANSLATE_NOOP("chat_emotions", "Tuyệt vời"), QT_TRANSLATE_NOOP("chat_emotions", "Like mạnh"),
          0x2979FF, 0x2962FF),
        s("haha", "😂", QT_TRANSLATE_NOOP("chat_emotions", "Cười ngất"), QT_TRANSLATE_NOOP("chat_emotions", "Haha"),
          0xFFB300, 0xFF8F00),
        s("cry", "😭", QT_TRANSLATE_NOOP("chat_emotions", "Hu hu..."), QT_TRANSLATE_NOOP("chat_emotions", "Khóc ròng"),
          0x00B0FF, 0x0091EA),
        s("wow", "😮", QT_TRANSLATE_NOOP("chat_emotions", "Ồ quao!"), QT_TRANSLATE_NOOP("chat_emotions", "Bất ngờ"),
          0xAA00FF, 0x7200CA),
        s("angry", "😡", QT_TRANSLATE_NOOP("chat_emotions", "Tức giận"),
          QT_TRANSLATE_NOOP("chat_emotions", "Giận tím người"), 0xFF3D00, 0xDD2C00),
        s("clap", "👏", QT_TRANSLATE_NOOP("chat_emotions", "Xuất sắc"), QT_TRANSLATE_NOOP("chat_emotions", "Vỗ tay"),
          0x00C853, 0x009624),
        s("hello", "👋", QT_TRANSLATE_NOOP("chat_emotions", "Xin chào"), QT_TRANSLATE_NOOP("chat_emotions", "Hello bạn"),
          0x00BFA5, 0x00897B),
        s("thanks", "🙏", QT_TRANSLATE_NOOP("chat_emotions", "Cảm ơn nhé"),
          QT_TRANSLATE_NOOP("chat_emotions", "Thank you"), 0x0097A7, 0x006064),
        s("cheers", "🍻", QT_TRANSLATE_NOOP("chat_emotions", "Cạn ly!"), QT_TRANSLATE_NOOP("chat_emotions", "Chúc mừng"),
          0xFF6D00, 0xE65100),
        s("busy", "⏳", QT_TRANSLATE_NOOP("chat_emotions", "Đang bận"),
          QT_TRANSLATE_NOOP("chat_emotions", "Chờ xíu nhé"), 0x78909C, 0x455A64),
        s("ok", "👌", QT_TRANSLATE_NOOP("chat_emotions", "Đã hiểu"), QT_TRANSLATE_NOOP("chat_emotions", "Nhất trí"),
          0x3D5AFE, 0x1A237E),
        s("coffee", "☕", QT_TRANSLATE_NOOP("chat_emotions", "Cà phê nào"),
          QT_TRANSLATE_NOOP("chat_emotions", "Coffee time"), 0x8D6E63, 0x4E342E),
        s("bye", "🏃", QT_TRANSLATE_NOOP("chat_emotions", "Tạm biệt"), QT_TRANSLATE_NOOP("chat_emotions", "Bye bye"),
          0x7C4DFF, 0x512DA8),
        s("celebrate", "🎉", QT_TRANSLATE_NOOP("chat_emotions", "Chúc mừng!"),
          QT_TRANSLATE_NOOP("chat_emotions", "Party thôi"), 0xFF4081, 0xC51162),
        s("sleepy", "😴", QT_TRANSLATE_NOOP("chat_emotions", "Buồn ngủ"), QT_TRANSLATE_NOOP("chat_emotions", "G9 nè"),
          0x5C6BC0, 0x283593),
    };
  }();
  return table;
}

// The emoji lists are written one run of emoji per line; the formatter cannot measure
// their width, so it leaves this table alone.
// clang-format off
const QList<std::pair<QString, QStringList>>& emojiCategories() {
  static const QList<std::pair<QString, QStringList>> table = [] {
    // Cuts at single spaces, so a variation selector written straight after its character stays in
    // the same entry. Adjacent literals are joined by the compiler: the space that ends each line
    // keeps its last emoji apart from the first of the next line. Without it the two would become
    // one entry.
    auto split = [](const char* text) { return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    return QList<std::pair<QString, QStringList>>{
        {QCoreApplication::translate("chat_emotions", "Mặt cười"),
         split("😀 😃 😄 😁 😆 😅 😂 🤣 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 "
               "😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🤩 🥳 😏 😒 😞 😔 😟 😕 🙁 😣 😖 "
               "😫 😩 🥺 😢 😭 😤 😠 😡 🤬 🤯 😳 🥵 🥶 😱 😨 😰 😥 😓 🤗 🤔 "
               "🤭 🤫 🤥 😶 😐 😑 😬 🙄 😯 😦 😧 😮 😲 🥱 😴 🤤 😪 😵 🤐 🥴 "
               "🤢 🤮 🤧 😷 🤒 🤕")},
        {QCoreApplication::translate("chat_emotions", "Cử chỉ"),
         split("👍 👎 👌 🤌 🤏 \u270c\ufe0f 🤞 🤟 🤘 🤙 👈 👉 👆 🖕 👇 \u261d\ufe0f \U0001f590\ufe0f "
               "✋ 🖖 👋 👏 🙌 👐 🤲 🤝 🙏 \u270d\ufe0f 💅 🤳 💪 👊 ✊ 🤛 🤜")},
        {QCoreApplication::translate("chat_emotions", "Trái tim"),
         split("\u2764\ufe0f 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 \u2763\ufe0f 💕 💞 💓 💗 💖 💘 💝 💟 💌 "
               "💋 💐 🌹 🥀 🌺 🌸 🌼 🌻")},
        {QCoreApplication::translate("chat_emotions", "Đồ vật & Biểu tượng"),
         split("🎉 🎊 🎈 🎂 🎁 ☕ 🍵 🍻 🍺 🥂 🍾 🍕 🍔 🍰 🍦 🏆 🥇 🎯 🚀 🔥 "
               "⭐ 🌟 ✨ 💯 🔔 📢 💬 💡 ⏰ 📌")},
    };
  }();
  return table;
}
// clang-format on

const StickerItem* findSticker(const QString& text) {
  // Ordinary messages leave here, before the table is searched.
  if (!text.startsWith(kStickerPrefix)) return nullptr;
  for (const StickerItem& s : stickers())
    if (s.id == text) return &s;
  // The prefix alone is not enough: a text such as "sticker:" plus an unlisted name ends here, and
  // MessageSnippet::ofItem() then treats it as plain text.
  return nullptr;
}

}  // namespace ChatEmotionData

// The keys are what QML reads, so renaming one breaks its users. Only the first colour is passed
// on, under the name "color".
QVariantMap ChatEmotionsHelper::toMap(const StickerItem& s) {
  return {{QStringLiteral("id"), s.id},
          {QStringLiteral("emoji"), s.emoji},
          {QStringLiteral("title"), s.title},
          {QStringLiteral("subtitle"), s.subtitle},
          {QStringLiteral("color"), s.first}};
}

QVariantList ChatEmotionsHelper::stickers() const {
  QVariantList out;
  for (const StickerItem& s : ChatEmotionData::stickers()) out.append(toMap(s));
  return out;
}

QStringList ChatEmotionsHelper::categories() const {
  QStringList out;
  for (const auto& [name, emoji] : ChatEmotionData::emojiCategories()) out.append(name);
  return out;
}

// The category is compared with the translated name, so callers should pass a string obtained from
// categories() or firstCategory(), not a fixed literal.
QStringList ChatEmotionsHelper::emojiOf(const QString& category) const {
  for (const auto& [name, emoji] : ChatEmotionData::emojiCategories())
    if (name == category) return emoji;
  // An unknown category gives an empty list, the same as a category without emoji would.
  return {};
}

QVariantMap ChatEmotionsHelper::sticker(const QString& text) const {
  const StickerItem* s = ChatEmotionData::findSticker(text);
  return s ? toMap(*s) : QVariantMap();
}
