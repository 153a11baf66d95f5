#include "technical_details.h"

#include <QQuickItem>

#include "app_host.h"
#include "notices.h"
#include "scopes.h"

void TechnicalDetailsModel::setDetails(const QString& details) {
  if (details == _details) return;
  _details = details;
  emit detailsChanged();
}

void TechnicalDetailsModel::setView(QObject* view) {
  if (view == _view) return;
  _view = view;
  emit viewChanged();
}

void TechnicalDetailsModel::copy() {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) return;
  clipboard->setText(_details);
  auto* item = qobject_cast<QQuickItem*>(_view.data());
  if (item == nullptr || !item->isVisible() || item->window() == nullptr) return;
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(item))) notices->show(kCopiedNotice);
}
