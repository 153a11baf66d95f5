#include "chat_emotions.h"

namespace ChatEmotionData {

const QList<StickerItem>& stickers() {
  static const QList<StickerItem> table = [] {
    auto s = [](const char* name, const char* emoji, const char* title, const char* subtitle, QRgb a, QRgb b) {
      return StickerItem{kStickerPrefix + QString::fromUtf8(name),
                         QString::fromUtf8(emoji),
                         QString::fromUtf8(title),
                         QString::fromUtf8(subtitle),
                         QColor::fromRgb(a),
                         QColor::fromRgb(b)};
    };
    return QList<StickerItem>{
        s("love", "\u2764\ufe0f", "Yêu thương", "Thả tim", 0xFF5252, 0xFF1744),
        s("like", "👍", "Tuyệt vời", "Like mạnh", 0x2979FF, 0x2962FF),
        s("haha", "😂", "Cười ngất", "Haha", 0xFFB300, 0xFF8F00),
        s("cry", "😭", "Hu hu...", "Khóc ròng", 0x00B0FF, 0x0091EA),
        s("wow", "😮", "Ồ quao!", "Bất ngờ", 0xAA00FF, 0x7200CA),
        s("angry", "😡", "Tức giận", "Giận tím người", 0xFF3D00, 0xDD2C00),
        s("clap", "👏", "Xuất sắc", "Vỗ tay", 0x00C853, 0x009624),
        s("hello", "👋", "Xin chào", "Hello bạn", 0x00BFA5, 0x00897B),
        s("thanks", "🙏", "Cảm ơn nhé", "Thank you", 0x0097A7, 0x006064),
        s("cheers", "🍻", "Cạn ly!", "Chúc mừng", 0xFF6D00, 0xE65100),
        s("busy", "⏳", "Đang bận", "Chờ xíu nhé", 0x78909C, 0x455A64),
        s("ok", "👌", "Đã hiểu", "Nhất trí", 0x3D5AFE, 0x1A237E),
        s("coffee", "☕", "Cà phê nào", "Coffee time", 0x8D6E63, 0x4E342E),
        s("bye", "🏃", "Tạm biệt", "Bye bye", 0x7C4DFF, 0x512DA8),
        s("celebrate", "🎉", "Chúc mừng!", "Party thôi", 0xFF4081, 0xC51162),
        s("sleepy", "😴", "Buồn ngủ", "G9 nè", 0x5C6BC0, 0x283593),
    };
  }();
  return table;
}

// The emoji lists are written one run of emoji per line; the formatter cannot measure
// their width, so it leaves this table alone.
// clang-format off
const QList<std::pair<QString, QStringList>>& emojiCategories() {
  static const QList<std::pair<QString, QStringList>> table = [] {
    auto split = [](const char* text) { return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    return QList<std::pair<QString, QStringList>>{
        {QStringLiteral("Mặt cười"),
         split("😀 😃 😄 😁 😆 😅 😂 🤣 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 "
               "😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🤩 🥳 😏 😒 😞 😔 😟 😕 🙁 😣 😖 "
               "😫 😩 🥺 😢 😭 😤 😠 😡 🤬 🤯 😳 🥵 🥶 😱 😨 😰 😥 😓 🤗 🤔 "
               "🤭 🤫 🤥 😶 😐 😑 😬 🙄 😯 😦 😧 😮 😲 🥱 😴 🤤 😪 😵 🤐 🥴 "
               "🤢 🤮 🤧 😷 🤒 🤕")},
        {QStringLiteral("Cử chỉ"),
         split("👍 👎 👌 🤌 🤏 \u270c\ufe0f 🤞 🤟 🤘 🤙 👈 👉 👆 🖕 👇 \u261d\ufe0f \U0001f590\ufe0f "
               "✋ 🖖 👋 👏 🙌 👐 🤲 🤝 🙏 \u270d\ufe0f 💅 🤳 💪 👊 ✊ 🤛 🤜")},
        {QStringLiteral("Trái tim"),
         split("\u2764\ufe0f 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 \u2763\ufe0f 💕 💞 💓 💗 💖 💘 💝 💟 💌 "
               "💋 💐 🌹 🥀 🌺 🌸 🌼 🌻")},
        {QStringLiteral("Đồ vật & Biểu tượng"),
         split("🎉 🎊 🎈 🎂 🎁 ☕ 🍵 🍻 🍺 🥂 🍾 🍕 🍔 🍰 🍦 🏆 🥇 🎯 🚀 🔥 "
               "⭐ 🌟 ✨ 💯 🔔 📢 💬 💡 ⏰ 📌")},
    };
  }();
  return table;
}
// clang-format on

const StickerItem* findSticker(const QString& text) {
  if (!text.startsWith(kStickerPrefix)) return nullptr;
  for (const StickerItem& s : stickers())
    if (s.id == text) return &s;
  return nullptr;
}

}  // namespace ChatEmotionData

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

QStringList ChatEmotionsHelper::emojiOf(const QString& category) const {
  for (const auto& [name, emoji] : ChatEmotionData::emojiCategories())
    if (name == category) return emoji;
  return {};
}

QVariantMap ChatEmotionsHelper::sticker(const QString& text) const {
  const StickerItem* s = ChatEmotionData::findSticker(text);
  return s ? toMap(*s) : QVariantMap();
}
