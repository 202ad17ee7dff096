// The popover as a user meets it, on a private Xvfb display and session bus
// with throw-away XDG folders, the memory keychain and the software renderer:
//  1. a second `vantorel` to the tray's popover shown (the tray is asked
//     "popover" every 2 ms), hidden again with Escape between trials;
//  2. the tray's resident memory, idle with the popover shown, beside an
//     empty Qt Quick window of the same size started the same way, and beside
//     that window showing six lines in the popover's fonts;
//  3. frame times while a reply streams into the popover at 50 deltas a
//     second, measured in this process: the popover's QML from the source
//     tree over the same C++ singletons the tray registers, fed by a loopback
//     Anthropic server.
#include "app/shell/chat_message_model.h"
#include "app/shell/popover_controller.h"
#include "app/shell/qml_singletons.h"
#include "app/shell/shell.h"
#include "app/shell/theme_controller.h"

#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "model/app_context.h"
#include "platform/notifications/dbus_notification_service.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/app_id.h"
#include "platform/instance/local_channel.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "routines/routine_scheduler.h"
#include "support/scripted_server.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kShowTrials = 10;
constexpr int kPollMs = 2;
constexpr int kIdleMs = 3000; // settle before reading resident memory
constexpr int kDeltas = 500;
constexpr int kDeltaIntervalMs = 20; // 50 deltas a second

// Targets: the tray at most 1.3 times the bare window's memory; no frame
// over 16 ms while a reply streams.
constexpr double kMemoryRatio = 1.3;
constexpr double kFrameMs = 16;

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "popover_bench: %s\n", qPrintable(message));
    std::exit(1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLong();
    }
    return -1;
}

QByteArray popoverState(int timeoutMs = 500)
{
    const vantorel::LocalChannelReply reply = vantorel::sendLocalRequest(QString::fromLatin1(vantorel::kAppId), "popover",
                                                               timeoutMs);
    return reply.connected ? reply.answer : QByteArrayLiteral("absent");
}

bool waitForState(const QByteArray &state, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (popoverState() == state)
            return true;
        ::usleep(kPollMs * 1000);
    }
    return false;
}

// Xvfb on a free display; its pid, or the bench fails.
pid_t startXvfb(QString *display)
{
    for (int n = 91; n < 160 && display->isEmpty(); ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            *display = QStringLiteral(":%1").arg(n);
    }
    if (display->isEmpty())
        fail(QStringLiteral("no free X display"));
    const QByteArray name = display->toLatin1();
    const char *argv[] = {"Xvfb", name.constData(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail(QStringLiteral("cannot start Xvfb (scripts/install-deps --test installs it)"));
    const QString socket = QStringLiteral("/tmp/.X11-unix/X") + display->mid(1);
    for (int waited = 0; !QFile::exists(socket); waited += 20) {
        if (waited > 10'000)
            fail(QStringLiteral("Xvfb did not come up on ") + *display);
        ::usleep(20'000);
    }
    return pid;
}

struct TrayFigures {
    double startMs = 0; // `vantorel` to the tray answering
    std::vector<double> showMs;
    long trayKiB = -1;
    long bareKiB = -1;
    long textKiB = -1; // the bare window with a few lines of text
};

TrayFigures measureTray()
{
    TrayFigures figures;
    QProcess tray;
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    tray.start(QStringLiteral(VANTOREL_CLI), {});
    if (!tray.waitForStarted())
        fail(QStringLiteral("cannot start vantorel"));
    if (!waitForState("hidden", 30'000))
        fail(QStringLiteral("the tray did not answer within 30 s"));
    figures.startMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 pid = tray.processId();
    if (!QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QStringLiteral("/vantorel-tray")))
        fail(QStringLiteral("`vantorel` did not become the tray"));

    for (int trial = 0; trial < kShowTrials; ++trial) {
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clock.restart();
        second.start(QStringLiteral(VANTOREL_CLI), {});
        if (!waitForState("shown", 10'000))
            fail(QStringLiteral("the popover was not shown within 10 s"));
        figures.showMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (!second.waitForFinished(10'000) || second.exitCode() != 0)
            fail(QStringLiteral("the second vantorel failed"));
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        if (!waitForState("hidden", 5000))
            fail(QStringLiteral("Escape did not hide the popover"));
    }

    QProcess::execute(QStringLiteral(VANTOREL_CLI), {});
    if (!waitForState("shown", 10'000))
        fail(QStringLiteral("the popover was not shown for the memory reading"));
    ::usleep(kIdleMs * 1000);
    figures.trayKiB = residentKiB(pid);

    const auto measureBare = [](const QStringList &arguments) {
        QProcess bare;
        bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bare.start(QStringLiteral(BARE_QUICK_WINDOW), arguments);
        if (!bare.waitForReadyRead(20'000) || !bare.readLine().startsWith("ready"))
            fail(QStringLiteral("the bare Qt Quick window did not show"));
        ::usleep(kIdleMs * 1000);
        const long kiB = residentKiB(bare.processId());
        bare.kill();
        bare.waitForFinished();
        return kiB;
    };
    figures.bareKiB = measureBare({});
    figures.textKiB = measureBare({QStringLiteral("--text")});

    tray.terminate();
    if (!tray.waitForFinished(10'000)) {
        tray.kill();
        tray.waitForFinished();
    }
    return figures;
}

QByteArray sseEvent(const QByteArray &name, const QByteArray &data)
{
    return "event: " + name + "\ndata: " + data + "\n\n";
}

// A reply of kDeltas text deltas, one per chunk, with paragraphs and inline
// markup so the view lays out what a real answer brings.
QList<QByteArray> streamedReply()
{
    QList<QByteArray> chunks;
    chunks.append(sseEvent("message_start", R"({"type":"message_start","message":{"id":"m1"}})") +
                  sseEvent("content_block_start",
                           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
    for (int i = 0; i < kDeltas; ++i) {
        QByteArray text = i % 40 == 39 ? "visibility.\\n\\n" : i % 7 == 3 ? "**brand** " : "mention ";
        chunks.append(sseEvent(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}"));
    }
    chunks.append(sseEvent("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                  sseEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
                  sseEvent("message_stop", R"({"type":"message_stop"})"));
    return chunks;
}

struct StreamFigures {
    std::vector<double> frameMs;    // afterAnimating → frameSwapped, during the reply
    std::vector<double> intervalMs; // frameSwapped → frameSwapped, during the reply
    double replyMs = 0;
    QString status;
};

StreamFigures measureStream(QGuiApplication &app)
{
    StreamFigures figures;
    QTemporaryDir dir;
    vantorel::test::ScriptedServer server;
    const QList<QByteArray> reply = streamedReply();
    server.setHandler([&reply](const vantorel::test::RecordedRequest &) {
        return vantorel::test::ScriptedResponse::streamed(200, "text/event-stream", reply, kDeltaIntervalMs);
    });

    vantorel::AppContextOptions options;
    options.settingsPath = dir.filePath(QStringLiteral("settings.conf"));
    options.storePath = dir.filePath(QStringLiteral("store.sqlite"));
    options.keychain = std::make_unique<vantorel::MemoryKeychain>();
    options.anthropicEndpoint = server.url(QStringLiteral("/v1/messages"));
    options.notifications = [] { return std::make_unique<vantorel::DBusNotificationService>(); };
    vantorel::AppContext context(std::move(options));
    context.settings().setLlmProvider(QStringLiteral("anthropic"));
    QCoro::waitFor(context.keychain().keychainSave(QStringLiteral("sk-ant-bench"),
                                                   vantorel::CredentialKey::AnthropicApiKey));

    vantorel::Shell shell(context);
    const vantorel::ProviderFactory &providers = context.providers();
    vantorel::PopoverController popover(context.settings(), context.oauth(), context.mcp(), context.approvals(),
                                        context.onDeviceModel(), context.store(), context.clock(),
                                        [&providers] { return providers.makeProvider(); });
    vantorel::ThemeController theme(context.settings());
    // As the tray hands them over; the settings window is not loaded here.
    vantorel::provideQmlSingletons({&shell, &popover, &theme, nullptr, nullptr, nullptr});

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl::fromLocalFile(QStringLiteral(VANTOREL_SOURCE_DIR "/src/app/qml/Popover.qml")));
    if (engine.rootObjects().isEmpty())
        fail(QStringLiteral("Popover.qml did not load"));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        fail(QStringLiteral("Popover.qml is not a window"));

    bool streaming = false, started = false, ok = false;
    QElapsedTimer frame, sinceSwap, replyClock;
    QObject::connect(window, &QQuickWindow::afterAnimating, window, [&] { frame.start(); }, Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            if (streaming && frame.isValid()) {
                figures.frameMs.push_back(double(frame.nsecsElapsed()) / 1e6);
                if (sinceSwap.isValid())
                    figures.intervalMs.push_back(double(sinceSwap.nsecsElapsed()) / 1e6);
            }
            sinceSwap.start();
        },
        Qt::DirectConnection);
    QObject::connect(&popover, &vantorel::PopoverController::isGeneratingChanged, &app, [&] {
        if (popover.isGenerating()) {
            started = streaming = true;
            replyClock.start();
        } else if (started && streaming) {
            streaming = false;
            figures.replyMs = double(replyClock.nsecsElapsed()) / 1e6;
            ok = true;
            QTimer::singleShot(200, &app, &QCoreApplication::quit);
        }
    });

    window->setPosition(900, 40);
    window->show();
    // Let the first frames and the start-up work settle, then ask.
    QTimer::singleShot(1500, &app, [&] {
        popover.setPrompt(QStringLiteral("How visible is my brand on AI search this week?"));
        popover.send();
    });
    QTimer::singleShot(60'000, &app, &QCoreApplication::quit);
    app.exec();
    figures.status = popover.status();
    if (!ok)
        fail(QStringLiteral("the reply did not finish within 60 s (status: %1)").arg(figures.status));
    return figures;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

} // namespace

int main(int argc, char *argv[])
{
    // A private session bus, so nothing of the desktop's answers the tray.
    if (qEnvironmentVariable("VANTOREL_BENCH_PRIVATE_BUS") != QLatin1String("1")) {
        ::setenv("VANTOREL_BENCH_PRIVATE_BUS", "1", 1);
        std::vector<char *> args{const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        fail(QStringLiteral("cannot run dbus-run-session"));
    }

    QTemporaryDir home;
    if (!home.isValid())
        fail(QStringLiteral("no temporary folder"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto set = [](const char *name, const QString &value) { ::setenv(name, value.toUtf8().constData(), 1); };
    set("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")));
    set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")));
    set("XDG_STATE_HOME", home.filePath(QStringLiteral("state")));
    set("XDG_RUNTIME_DIR", runtime);
    set("XDG_DATA_DIRS", home.filePath(QStringLiteral("xdg-data")));
    set("VANTOREL_KEYCHAIN", QStringLiteral("memory"));
    set("QT_QUICK_BACKEND", QStringLiteral("software"));
    set("QT_QPA_PLATFORM", QStringLiteral("xcb"));
    ::unsetenv("WAYLAND_DISPLAY");

    QString display;
    const pid_t xvfb = startXvfb(&display);
    set("DISPLAY", display);

    const QString load = loadAverage();
    QGuiApplication app(argc, argv);
    const TrayFigures tray = measureTray();
    const StreamFigures stream = measureStream(app);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);

    const double ratio = tray.bareKiB > 0 ? double(tray.trayKiB) / double(tray.bareKiB) : 0;
    const double longest = stream.frameMs.empty() ? 0 : *std::max_element(stream.frameMs.begin(), stream.frameMs.end());
    const double longestGap =
        stream.intervalMs.empty() ? 0 : *std::max_element(stream.intervalMs.begin(), stream.intervalMs.end());
    std::printf("load average before: %s   display %s, software renderer\n\n", qPrintable(load), qPrintable(display));
    std::printf("%-50s %12s %12s\n", "figure", "value", "target");
    std::printf("%-50s %9.1f ms %12s\n", "vantorel to the tray answering (cold start)", tray.startMs, "");
    std::printf("%-50s %9.1f ms %12s\n", "second vantorel to popover shown, median", median(tray.showMs), "");
    std::printf("%-50s %9.1f ms %12s\n", "  first show after start",
                tray.showMs.empty() ? 0.0 : tray.showMs.front(), "");
    std::printf("%-50s %9.1f ms %12s\n", "  slowest of the trials",
                tray.showMs.empty() ? 0.0 : *std::max_element(tray.showMs.begin(), tray.showMs.end()), "");
    std::printf("%-50s %9.1f MB %12s\n", "tray resident memory, popover shown, idle", double(tray.trayKiB) / 1024, "");
    std::printf("%-50s %9.1f MB %12s\n", "bare Qt Quick window (360x320), idle", double(tray.bareKiB) / 1024, "");
    std::printf("%-50s %12.2f %9s%.1f%s\n", "tray / bare window", ratio, "<= ", kMemoryRatio,
                ratio <= kMemoryRatio ? "" : "  MISSED");
    std::printf("%-50s %9.1f MB %12s\n", "  the same window showing six lines of text", double(tray.textKiB) / 1024, "");
    std::printf("%-50s %12.2f %12s\n", "  tray / window with text",
                tray.textKiB > 0 ? double(tray.trayKiB) / double(tray.textKiB) : 0.0, "");
    std::printf("%-50s %12zu %12s\n", "frames while streaming", stream.frameMs.size(), "");
    std::printf("%-50s %9.1f ms %12s\n", "reply of 500 deltas at 50/s, send to done", stream.replyMs, "");
    std::printf("%-50s %9.2f ms %12s\n", "frame time (animate → swapped), median", median(stream.frameMs), "");
    std::printf("%-50s %9.2f ms %12s\n", "frame time, 99th percentile", percentile(stream.frameMs, 99), "");
    std::printf("%-50s %9.2f ms %9s%.0f%s\n", "frame time, longest", longest, "<= ", kFrameMs,
                longest <= kFrameMs ? "" : "  MISSED");
    std::printf("%-50s %9.2f ms %12s\n", "longest gap between frames (deltas every 20 ms)", longestGap, "");
    std::printf("(%d show trials, each hidden with Escape; memory read after %d ms idle; popover status \"%s\")\n",
                kShowTrials, kIdleMs, qPrintable(stream.status));
    return 0;
}
