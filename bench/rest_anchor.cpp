// The anchor of bench_rest: the smallest Qt Quick program with one text field, in the
// app's controls style and at the app's opening size.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 1100
    height: 720
    visible: true
    title: "rest_anchor"
    TextField {
        anchors.centerIn: parent
        width: 400
        focus: true
    }
}
)");
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}
