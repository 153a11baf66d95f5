/*
 * Keeps a pane in step with the node and places calls from its rows. Node changes, a new query and
 * a switch of the active flag all go through scheduleRefresh() to refresh(), which has the
 * subclass rebuild before it signals the change. A row's call request runs through call() and
 * launch() into callTask().
 */
#include "pane_model.h"

#include "call_controller.h"
#include "home_dialogs.h"
#include "home_page.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "person_rows.h"
#include "scopes.h"

PaneModel::PaneModel(QObject* parent) : NodeViewModel(parent) {
  connect(this, &NodeViewModel::nodeChanges, this, &PaneModel::scheduleRefresh);
}

void PaneModel::setQuery(const QString& query) {
  if (_query == query) return;
  _query = query;
  emit queryChanged();
  scheduleRefresh();
}

void PaneModel::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  emit activeChanged();
  scheduleRefresh();
}

void PaneModel::scheduleRefresh() {
  // An inactive pane drops the request; setActive(true) asks anew, which catches up on what
  // changed meanwhile.
  if (_active) home_page::queueOnce(this, _refreshQueued, [this] { refresh(); });
}

void PaneModel::refresh() {
  ChatNode* c = chatNode();
  // Checked here again because the pane may go inactive or the node stop between the request and
  // the queued run.
  if (c == nullptr || c->isStopped() || !_active) return;
  ++_refreshCount;
  rebuild(*c);
  emit changed();
}

void PaneModel::toast(const QString& text) const { home_page::notice(view(), text); }

QString PaneModel::nameOf(const QString& peerId) const { return home_page::personName(chatNode(), peerId); }

void PaneModel::serveRows(PersonListModel& rows) {
  connect(&rows, &PersonListModel::activated, this, &PaneModel::opened);
  connect(&rows, &PersonListModel::callRequested, this, &PaneModel::call);
}

void PaneModel::launch(std::function<QCoro::Task<void>(PaneModel*)> action) {
  home_page::launch(this, std::move(action));
}

void PaneModel::call(const QString& peerId, bool video) {
  const CallMedia media = video ? CallMedia::video : CallMedia::audio;
  launch([peerId, media](PaneModel* pane) { return pane->callTask(peerId, media); });
}

QCoro::Task<void> PaneModel::callTask(QString peerId, CallMedia media) {
  auto* controller = qobject_cast<CallController*>(scopes::callControllerOf(view()));
  ChatNode* c = chatNode();
  if (controller == nullptr || c == nullptr) co_return;
  const std::shared_ptr<CallSession>& current = c->currentCall();
  // Either sign of a call is enough to refuse: the controller's own, or a live session on the
  // node. This comes before the reachability check, so its notice wins when both apply.
  if (controller->inCall() || (current && current->isLive())) {
    toast(dialogs::kOtherCallNotice());
    co_return;
  }
  if (!c->canContact(peerId)) {
    toast(dialogs::offlineNotice(nameOf(peerId)));
    co_return;
  }
  QCoro::Task<void> calling = controller->startCall(peerId, media);
  co_await std::move(calling);
}
