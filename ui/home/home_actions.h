#pragma once
// The home page's actions: its menus (options, a conversation's, the profile menu), the
// dialogs it opens (adding a person, a new group, connecting by address, the own QR code,
// settings, the update check) and the welcome prompt. Each invokable starts its task
// unawaited (failures reach the app's handling of uncaught errors); the tasks are
// awaitable for tests. Positions are window coordinates.
#include <QObject>
#include <QPointF>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcorotask.h>

#include "records/calls.h"

class HomePageState;

class HomePageActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")

 public:
  // A part of the page: it lives as long as the page.
  explicit HomePageActions(HomePageState& page);

  Q_INVOKABLE void optionsMenu(double x, double y);
  Q_INVOKABLE void conversationMenu(const QString& key, double x, double y);
  // One entry of the conversation menu, as if chosen.
  Q_INVOKABLE void conversationAction(const QString& key, const QString& action);
  Q_INVOKABLE void profileMenu();
  Q_INVOKABLE void addPerson();
  Q_INVOKABLE void createGroup();
  Q_INVOKABLE void connectManually();
  Q_INVOKABLE void openDownloads();
  Q_INVOKABLE void showMyQrCode();
  Q_INVOKABLE void showSettings();
  Q_INVOKABLE void showConnectionSettings();
  Q_INVOKABLE void checkForUpdates();

  // ---- the actions, awaitable (tests) ----
  QCoro::Task<void> welcome();
  QCoro::Task<void> optionsMenuTask(QPointF position);
  QCoro::Task<void> runOption(QString key);
  // The profile menu once; `untilClosed` shows it again after each action (the welcome
  // prompt: the name and the picture in one go) until the user closes it.
  QCoro::Task<void> profileMenuTask(bool untilClosed = false);
  QCoro::Task<void> renameTask();
  // Sets `onboarded` once the own name is no longer the machine's default, however the
  // user named themselves (the welcome prompt, the banner, the rail, the options menu).
  QCoro::Task<void> markOnboardedWhenNamed();
  QCoro::Task<void> pickAvatarTask();
  QCoro::Task<void> conversationMenuTask(QString key, QPointF position);
  QCoro::Task<void> runConversationAction(QString key, QString action);
  QCoro::Task<void> callPeerTask(QString peerId, CallMedia media);
  QCoro::Task<void> exportConversationTask(QString key);
  QCoro::Task<void> deleteConversationTask(QString key);
  QCoro::Task<void> addPersonTask();
  QCoro::Task<void> createGroupTask();
  QCoro::Task<void> connectManuallyTask();
  QCoro::Task<void> openDownloadsTask();

 private:
  void _launch(std::function<QCoro::Task<void>(HomePageActions*)> action);
  QString _nameOf(const QString& peerId) const;

  HomePageState& _page;
};
