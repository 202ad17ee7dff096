// The floor for the tray's memory: an empty Qt Quick window of the popover's
// size. Prints "ready" once its first frame is on screen, then idles.
// With --text the window shows a few lines in the popover's fonts and sizes:
// what any window with text pays (fontconfig, FreeType, HarfBuzz, glyph
// caches) before it shows anything of its own.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    const bool withText = app.arguments().contains(QStringLiteral("--text"));
    engine.loadData(withText
                        ? QByteArrayLiteral(R"(import QtQuick
Window {
    width: 360; height: 320; visible: true
    Column {
        x: 12; y: 12; spacing: 6
        Text { text: "Vantorel"; font.pixelSize: 13; font.weight: Font.DemiBold }
        Text { text: "Not connected to Peec AI"; font.pixelSize: 13 }
        Text { text: "Visibility · Share of voice · Sentiment"; font.pixelSize: 11 }
        Text { text: "+2.4 pts"; font.pixelSize: 10 }
        Text { text: "42%"; font.pixelSize: 20 }
        Text { text: "score 87"; font.pixelSize: 11; font.family: "monospace" }
    }
}
)")
                        : QByteArrayLiteral("import QtQuick\nWindow { width: 360; height: 320; visible: true }\n"));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [] {
            std::puts("ready");
            std::fflush(stdout);
        },
        Qt::SingleShotConnection);
    return app.exec();
}
