// The anchor of bench_startup: the smallest Qt Quick program, a window with one rectangle.
// It writes "first frame" to its standard error on its first rendered frame and ends.
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.resize(1100, 720);
  window.setColor(QColor(0xF0, 0xF5, 0xF3));
  QQuickItem item(window.contentItem());
  QObject::connect(&window, &QQuickWindow::frameSwapped, &app, [] {
    std::fprintf(stderr, "first frame\n");
    std::fflush(stderr);
    QCoreApplication::quit();
  });
  window.show();
  return app.exec();
}
