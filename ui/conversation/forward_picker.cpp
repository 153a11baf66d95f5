/*
 * Carries a forward from the choice of targets to the final notice. forwardTargets takes a
 * snapshot of the node's conversations, the dialog works on that snapshot through
 * ForwardPickerModel, and forwardAndDescribe sends to the ticked ids and hands its tallies to
 * resultText. The model never asks the node again, so a group can be gone by the time its name is
 * needed, which nameOf allows for.
 */
#include "forward_picker.h"

#include <QCoreApplication>
#include <exception>

#include "dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "records/models.h"
#include "services/search.h"
#include "store/app_log.h"

namespace forward_picker {

QList<ForwardTarget> forwardTargets(ChatNode& node) {
  const QString own = node.identity().id();
  QList<ForwardTarget> out{{own, kSelfTitle(), kSelfSubtitle(), false, true}};
  const QStringList& blocked = node.settings().blocked;
  for (const Conversation& c : node.conversations()) {
    // Own notes already head the list, so they are skipped here whether marked by the flag or
    // recognised by id.
    if (c.isSelf || c.id == own) continue;
    if (c.group) {
      if (!c.group->hasMember(own)) continue;
      out.append(
          {c.id, c.group->name(),
           QString::number(c.group->members().size()) + QCoreApplication::translate("forward_picker", " thành viên"),
           true, false});
      continue;
    }
    // A group id that comes without its group record has no name or member list to show, so it is
    // left out like an entry without a peer. Being offline excludes nobody; it only changes the
    // second line.
    if (models::isGroupConversation(c.id) || !c.peer || blocked.contains(c.id)) continue;
    out.append({c.id, c.peer->contact().name, c.peer->online() ? kOnline() : kLater(), false, false});
  }
  return out;
}

QList<ForwardTarget> filterTargets(const QList<ForwardTarget>& targets, const QString& filter) {
  // Filter and titles go through the same folding, so they are compared in the same form.
  const QString q = search::foldVietnamese(dialogs::trimText(filter));
  if (q.isEmpty()) return targets;
  QList<ForwardTarget> out;
  for (const ForwardTarget& t : targets)
    if (search::foldVietnamese(t.title).contains(q)) out.append(t);
  return out;
}

QCoro::Task<std::optional<QStringList>> showForwardPicker(QObject* context, MessageSnippet snippet,
                                                          QList<ForwardTarget> targets) {
  // The model is created without a parent, so this coroutine must release it once the dialog is
  // done. The guard covers the case that it was destroyed during the wait.
  auto* model = new ForwardPickerModel(std::move(snippet), std::move(targets));
  const QPointer<ForwardPickerModel> guard(model);
  QVariantMap properties;
  properties.insert(QStringLiteral("vm"), QVariant::fromValue(model));
  const QVariant answer =
      co_await dialogs::showModal(context, QStringLiteral("conversation/ForwardPicker.qml"), properties);
  if (guard) guard->deleteLater();
  // An answer that is not a string list means the dialog was dismissed. An empty list would still
  // be returned as a list, distinct from nullopt.
  if (!answer.isValid() || !answer.canConvert<QStringList>()) co_return std::nullopt;
  co_return answer.toStringList();
}

QString nameOf(ChatNode& node, const QString& target) {
  if (target == node.identity().id()) return kSelfTitle();
  if (const std::optional<QString> gid = models::groupIdOf(target)) {
    const std::optional<Group> group = node.groups().group(*gid);
    return group ? group->name() : QCoreApplication::translate("forward_picker", "nhóm");
  }
  return node.groups().memberName(target);
}

QString resultText(int succeeded, const QStringList& failedNames, const std::optional<QString>& refusal,
                   const std::optional<QString>& onlyTargetName) {
  // The cases run from full success through partial success to total failure, and the refusal is
  // used only in the last, where it replaces the list of names.
  if (failedNames.isEmpty()) {
    if (onlyTargetName) return QCoreApplication::translate("forward_picker", "Đã chuyển tiếp tới ") + *onlyTargetName;
    return QCoreApplication::translate("forward_picker", "Đã chuyển tiếp tới %1 cuộc trò chuyện").arg(succeeded);
  }
  // At most three names are spelled out and the rest are counted: five failures A to E give A, B,
  // C and then 2 others.
  const QString names = failedNames.mid(0, 3).join(QStringLiteral(", "));
  const QString more =
      failedNames.size() >= 4
          ? QCoreApplication::translate("forward_picker", " và %1 nơi khác").arg(failedNames.size() - 3)
          : QString();
  // The names and the remainder are filled in by one arg call, so a percent sign with a digit
  // inside a conversation's name is not taken for a placeholder.
  if (succeeded >= 1)
    return QCoreApplication::translate("forward_picker",
                                       "Đã chuyển tiếp tới %1 cuộc trò chuyện. Chưa gửi được tới %2%3; hãy thử lại.")
        .arg(succeeded)
        .arg(names, more);
  if (refusal) return *refusal;
  return QCoreApplication::translate(
             "forward_picker", "Chưa chuyển tiếp được tới %1%2. Tin gốc có thể đã bị xóa hoặc thu hồi; hãy thử lại.")
      .arg(names, more);
}

QCoro::Task<QString> forwardAndDescribe(ChatNode* node, QString conversation, QString itemId, QStringList targets) {
  // The node can be destroyed during any of the awaits, so the raw pointer is not used after this
  // line.
  QPointer<ChatNode> alive(node);
  int succeeded = 0;
  QStringList failed;
  std::optional<QString> refusal;
  for (const QString& target : targets) {
    if (!alive) break;
    bool ok = false;
    try {
      // Each target gets a call of its own, so one failure does not stop the others and can be put
      // down to the right name.
      QCoro::Task<QList<ChatItem>> forwarding = alive->extras().forward(conversation, itemId, QStringList{target});
      const QList<ChatItem> sent = co_await std::move(forwarding);
      // An empty result counts as a failure even though nothing was thrown.
      ok = !sent.isEmpty();
    } catch (const ChatActionException& e) {
      // Only the first refusal is kept for the notice; other exceptions reach just the log, and
      // their target is still listed as failed.
      if (!refusal) refusal = e.message();
    } catch (const std::exception& e) {
      AppLog::info(QStringLiteral("Chuyển tiếp không thành công: ") + QString::fromUtf8(e.what()));
    }
    if (ok) {
      ++succeeded;
    } else {
      // Without the node no name can be looked up, so the bare id stands in.
      failed.append(alive ? nameOf(*alive, target) : target);
    }
  }
  std::optional<QString> only;
  // Depends on how many targets were given, not on how many succeeded.
  if (targets.size() == 1 && alive) only = nameOf(*alive, targets.first());
  co_return resultText(succeeded, failed, refusal, only);
}

}  // namespace forward_picker

// ---- ForwardPickerModel ----

ForwardPickerModel::ForwardPickerModel(MessageSnippet snippet, QList<ForwardTarget> targets, QObject* parent)
    : QObject(parent),
      _snippet(std::move(snippet)),
      _targets(std::move(targets)),
      _rowModel(new KeyedRowsModel(QStringLiteral("target"),
                                   {QStringLiteral("target"), QStringLiteral("title"), QStringLiteral("subtitle"),
                                    QStringLiteral("isGroup"), QStringLiteral("isSelf"), QStringLiteral("selected")},
                                   this)) {
  _refresh();
}

void ForwardPickerModel::setFilter(const QString& filter) {
  if (_filter == filter) return;
  _filter = filter;
  _refresh();
  // Emitted after the rows are rebuilt, so a handler that reads them sees the new filter applied.
  emit changed();
}

// The tick marks are derived from _selected each time, and filtering never touches that list. A
// target ticked and then filtered out stays selected and shows its tick again when the filter lets
// it through.
void ForwardPickerModel::_refresh() {
  QList<QVariantMap> out;
  for (const ForwardTarget& t : forward_picker::filterTargets(_targets, _filter))
    out.append(QVariantMap{{QStringLiteral("target"), t.id},
                           {QStringLiteral("title"), t.title},
                           {QStringLiteral("subtitle"), t.subtitle},
                           {QStringLiteral("isGroup"), t.isGroup},
                           {QStringLiteral("isSelf"), t.isSelf},
                           {QStringLiteral("selected"), _selected.contains(t.id)}});
  _rowModel->setRows(out);
}

QString ForwardPickerModel::emptyText() const {
  // Empty while at least one row passes; otherwise the text depends on whether there were no
  // targets at all or the filter matched none.
  if (!forward_picker::filterTargets(_targets, _filter).isEmpty()) return {};
  if (_targets.isEmpty()) return forward_picker::kNoTargets();
  return tr("Không tìm thấy \"") + _filter + QStringLiteral("\".");
}

// Counts every ticked target, including those the filter currently hides.
QString ForwardPickerModel::selectionText() const {
  return _selected.isEmpty() ? forward_picker::kPickHint() : tr("Đã chọn %1").arg(_selected.size());
}

void ForwardPickerModel::toggle(const QString& id) {
  // removeOne returns false when the id is absent, which makes this a toggle. After ticking A and
  // B, unticking A and ticking it again gives the order B, A.
  if (!_selected.removeOne(id)) _selected.append(id);
  _refresh();
  emit changed();
}
