#pragma once
// The app's answer to unwanted contact: the privacy section's reach choice and block list
// (PrivacySettings.qml over PrivacySettingsModel), the band over a conversation with a
// stranger (StrangerBanner.qml over StrangerBannerModel), blocking after a confirmation,
// and the abuse report: a prepared e-mail to the support address, or the report text on
// the clipboard when no mail program answers.
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "keyed_rows.h"
#include "node_view_model.h"
#include "timing.h"

class ChatNode;

enum class AbuseReason { harassment, sexual, scam, spam, other };

namespace privacy {

QString label(AbuseReason reason);
// The five, in order.
const QList<AbuseReason>& abuseReasons();

// The build's support address.
QString supportAddress();

// "Chặn người này": true after the node blocked the peer, false when not confirmed.
QCoro::Task<bool> confirmAndBlock(QObject* context, ChatNode* node, QString peerId, QString name);

// The report: reason and (while the peer is not blocked) the block box, then the mail, or
// the clipboard.
QCoro::Task<void> reportAbuse(QObject* context, ChatNode* node, QString peerId, QString name,
                              std::optional<QString> quoted = std::nullopt);

// The report text; the time is the clock's local time now.
QString abuseReportBody(const QString& reporterId, const std::optional<QString>& quoted, AbuseReason reason,
                        const QString& peerId, const QString& name,
                        const timing::Clock& clock = timing::defaultClock());

// "mailto:<support>?subject=<encoded>&body=<encoded>", every character but the unreserved
// ones (letters, digits, "-", ".", "_", "~") percent-encoded as UTF-8.
QString mailtoLink(const QString& subject, const QString& body);

inline constexpr qsizetype kQuoteLimit = 500;
inline QString kReportSubject() { return QCoreApplication::translate("privacy", "Báo xấu Tessaro"); }

// Tests: the clock of the report's time.
void setClockForTesting(const timing::Clock* clock);

}  // namespace privacy

// The view-model of PrivacySettings.qml: the block list of the live node.
class PrivacySettingsModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
  Q_PROPERTY(int blockedCount READ blockedCount NOTIFY changed)
  // One row per blocked id (members peer, title, subtitle), in the list's order, changed
  // in place: unblocking one leaves the others where they are.
  Q_PROPERTY(KeyedRowsModel* blockedRowModel READ blockedRowModel CONSTANT)
  Q_PROPERTY(QVariant reachRows READ reachRowsValue CONSTANT)

 public:
  explicit PrivacySettingsModel(QObject* parent = nullptr);
  KeyedRowsModel* blockedRowModel() const { return _blockedRowModel; }
  QString countLine() const;
  int blockedCount() const;
  QVariantList blockedRows() const;
  QVariantList reachRows() const;
  QVariant reachRowsValue() const { return reachRows(); }
  // "Bỏ chặn": at once.
  Q_INVOKABLE void unblock(const QString& id);

 Q_SIGNALS:
  void changed();

 protected:
  void nodeSet() override { emit changed(); }

 private:
  KeyedRowsModel* _blockedRowModel;
};

// The view-model of StrangerBanner.qml.
class StrangerBannerModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peerId MEMBER _peerId NOTIFY changed)
  Q_PROPERTY(QString name MEMBER _name NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString message READ message CONSTANT)

 public:
  using NodeViewModel::NodeViewModel;
  QString title() const;
  QString message() const;
  // One row from this window width; the button under the texts below it.
  Q_INVOKABLE static bool oneRow(double windowWidth) { return windowWidth >= 520; }
  // "Chặn": confirmAndBlock.
  Q_INVOKABLE void block();

 Q_SIGNALS:
  void changed();

 private:
  QString _peerId;
  QString _name;
};
