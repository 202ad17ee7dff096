// The popover as a user meets it, on a private Xvfb display and session bus
// with throw-away XDG folders and the memory keychain, beside a bare Qt Quick
// window (bench/bare_quick_window.cpp) started the same way:
//  1. the tray as started, popover never shown: resident memory, and CPU
//     time over 10 s, with the software renderer and with OpenGL (llvmpipe
//     under Xvfb) where the machine has it;
//  2. a second `vantorel` to the tray's popover shown (the tray is asked
//     "popover" every 2 ms), hidden again with Escape between trials;
//  3. the popover shown and idle: CPU time over 10 s on both renderers, and
//     resident memory beside the bare window showing six lines of text;
//  4. the popover hidden again, once the tray has given its interface back:
//     private dirty memory (smaps_rollup) beside the bare window's;
//  5. frame times while a reply streams into the popover at 50 deltas a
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
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/app_id.h"
#include "platform/instance/local_channel.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/dbus_notification_service.h"
#include "platform/settings/settings.h"
#include "routines/routine_scheduler.h"
#include "support/scripted_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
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
constexpr int kIdleMs = 3000;       // settle before reading memory
constexpr int kCpuMs = 10'000;      // CPU time is read over this long
constexpr int kReleasedMs = 15'000; // the tray gives its interface back 10 s after the last hide
constexpr int kDeltas = 500;
constexpr int kDeltaIntervalMs = 20; // 50 deltas a second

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

// A "Name:   123 kB" field of a /proc file.
long procKiB(qint64 pid, const char *file, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').constFirst().toLong();
    }
    return -1;
}

long residentKiB(qint64 pid) { return procKiB(pid, "status", "VmRSS"); }
long privateDirtyKiB(qint64 pid) { return procKiB(pid, "smaps_rollup", "Private_Dirty"); }

// User and system time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

double cpuOver(qint64 pid, int ms)
{
    const double before = cpuSeconds(pid);
    ::usleep(ms * 1000);
    return cpuSeconds(pid) - before;
}

// Whether the process draws with OpenGL: Mesa's driver is mapped.
bool usesOpenGL(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = maps.readAll();
    return text.contains("_dri.so") || text.contains("libgallium");
}

QByteArray popoverState(int timeoutMs = 500)
{
    const vantorel::LocalChannelReply reply =
        vantorel::sendLocalRequest(QString::fromLatin1(vantorel::kAppId), "popover", timeoutMs);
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

enum class Renderer { Software, OpenGL };

struct TrayFigures {
    bool openGL = false; // the OpenGL run drew with OpenGL
    double startMs = 0;  // `vantorel` to the tray answering
    long waitingKiB = -1;
    double waitingCpu = -1; // seconds over kCpuMs, never shown
    std::vector<double> showMs;
    double reshowMs = -1; // a show once the interface was given back
    long shownKiB = -1;
    double shownCpu = -1;
    long releasedDirtyKiB = -1;
};

void showWithSecondVantorel(std::vector<double> *times)
{
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    second.start(QStringLiteral(VANTOREL_CLI), {});
    if (!waitForState("shown", 10'000))
        fail(QStringLiteral("the popover was not shown within 10 s"));
    if (times)
        times->push_back(double(clock.nsecsElapsed()) / 1e6);
    if (!second.waitForFinished(10'000) || second.exitCode() != 0)
        fail(QStringLiteral("the second vantorel failed"));
}

void hideWithEscape()
{
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    if (!waitForState("hidden", 5000))
        fail(QStringLiteral("Escape did not hide the popover"));
}

TrayFigures measureTray(Renderer renderer)
{
    TrayFigures figures;
    QProcess tray;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (renderer == Renderer::OpenGL)
        env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    tray.setProcessEnvironment(env);
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    // As the login entry starts it: hidden, though no tray host runs here.
    tray.start(QStringLiteral(VANTOREL_CLI), {QStringLiteral("--hidden")});
    if (!tray.waitForStarted())
        fail(QStringLiteral("cannot start vantorel"));
    if (!waitForState("hidden", 30'000))
        fail(QStringLiteral("the tray did not answer within 30 s"));
    figures.startMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 pid = tray.processId();
    if (!QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QStringLiteral("/vantorel-tray")))
        fail(QStringLiteral("`vantorel` did not become the tray"));

    ::usleep(kIdleMs * 1000);
    figures.waitingKiB = residentKiB(pid);
    figures.waitingCpu = cpuOver(pid, kCpuMs);

    // Hidden again at once: the later shows come before the interface is given back.
    for (int trial = 0; trial < (renderer == Renderer::Software ? kShowTrials : 1); ++trial) {
        showWithSecondVantorel(&figures.showMs);
        hideWithEscape();
    }

    showWithSecondVantorel(nullptr);
    ::usleep(kIdleMs * 1000);
    figures.openGL = usesOpenGL(pid);
    figures.shownKiB = residentKiB(pid);
    figures.shownCpu = cpuOver(pid, kCpuMs);
    hideWithEscape();

    if (renderer == Renderer::Software) {
        ::usleep(kReleasedMs * 1000);
        figures.releasedDirtyKiB = privateDirtyKiB(pid);
        std::vector<double> reshow;
        showWithSecondVantorel(&reshow);
        figures.reshowMs = reshow.front();
        hideWithEscape();
    }

    tray.terminate();
    if (!tray.waitForFinished(10'000)) {
        tray.kill();
        tray.waitForFinished();
    }
    return figures;
}

struct BareFigures {
    long kiB = -1;
    long dirtyKiB = -1;
};

BareFigures measureBare(const QStringList &arguments)
{
    QProcess bare;
    bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bare.start(QStringLiteral(BARE_QUICK_WINDOW), arguments);
    if (!bare.waitForReadyRead(20'000) || !bare.readLine().startsWith("ready"))
        fail(QStringLiteral("the bare Qt Quick window did not show"));
    ::usleep(kIdleMs * 1000);
    BareFigures figures{residentKiB(bare.processId()), privateDirtyKiB(bare.processId())};
    bare.kill();
    bare.waitForFinished();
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
        chunks.append(sseEvent("content_block_delta",
                               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                   text + "\"}}"));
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
    QCoro::waitFor(
        context.keychain().keychainSave(QStringLiteral("sk-ant-bench"), vantorel::CredentialKey::AnthropicApiKey));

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
    QObject::connect(
        window, &QQuickWindow::afterAnimating, window, [&] { frame.start(); }, Qt::DirectConnection);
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
    const TrayFigures soft = measureTray(Renderer::Software);
    const TrayFigures gl = measureTray(Renderer::OpenGL);
    const BareFigures bare = measureBare({});
    const BareFigures text = measureBare({QStringLiteral("--text")});
    const StreamFigures stream = measureStream(app);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);

    const auto ratio = [](long a, long b) { return b > 0 && a >= 0 ? double(a) / double(b) : 0.0; };
    const auto mb = [](long kiB) { return double(kiB) / 1024; };
    const auto row = [](const char *figure, const QString &value, const char *target, bool met) {
        std::printf("%-58s %-22s %-16s%s\n", figure, qPrintable(value), target, met ? "" : "  MISSED");
    };
    const auto pair = [](double a, double b, const char *unit) {
        return QStringLiteral("%1 / %2%3").arg(a, 0, 'f', 2).arg(b, 0, 'f', 2).arg(QLatin1String(unit));
    };
    const bool haveGL = gl.openGL;
    const QString noGL = QStringLiteral("(no OpenGL here)");
    std::printf("load average before: %s   display %s; software renderer unless said; CPU over %d s\n\n",
                qPrintable(load), qPrintable(display), kCpuMs / 1000);
    std::printf("%-58s %-22s %-16s\n", "figure", "value", "target");
    const double waitingRatio = ratio(soft.waitingKiB, bare.kiB);
    row("never shown: resident memory / bare window", QString::number(waitingRatio, 'f', 2), "<= 0.7",
        waitingRatio <= 0.7);
    row("never shown: CPU per 10 s, software / OpenGL",
        haveGL ? pair(soft.waitingCpu, gl.waitingCpu, " s") : QString::number(soft.waitingCpu, 'f', 2) + " s " + noGL,
        "<= 0.02 s both", soft.waitingCpu <= 0.02 && (!haveGL || gl.waitingCpu <= 0.02));
    row("never shown: resident memory, OpenGL run", QString::number(mb(gl.waitingKiB), 'f', 1) + QStringLiteral(" MB"),
        "<= 40 MB", mb(gl.waitingKiB) <= 40);
    row("shown, idle: CPU per 10 s, software / OpenGL",
        haveGL ? pair(soft.shownCpu, gl.shownCpu, " s") : QString::number(soft.shownCpu, 'f', 2) + " s " + noGL,
        "<= 0.3 s / 1 s", soft.shownCpu <= 0.3 && (!haveGL || gl.shownCpu <= 1.0));
    const double shownRatio = ratio(soft.shownKiB, text.kiB);
    row("shown, idle: resident memory / bare window with text", QString::number(shownRatio, 'f', 2), "<= 1.25",
        shownRatio <= 1.25);
    const double releasedRatio = ratio(soft.releasedDirtyKiB, bare.dirtyKiB);
    row("hidden after a show: private dirty / bare window's",
        QStringLiteral("%1 (%2 vs %3 MB)")
            .arg(releasedRatio, 0, 'f', 2)
            .arg(mb(soft.releasedDirtyKiB), 0, 'f', 1)
            .arg(mb(bare.dirtyKiB), 0, 'f', 1),
        "<= 1.0", releasedRatio <= 1.0);
    const double first = soft.showMs.empty() ? 0.0 : soft.showMs.front();
    row("first show after start (second vantorel to shown)", QString::number(first, 'f', 1) + QStringLiteral(" ms"),
        "<= 100 ms", first <= 100);
    const std::vector<double> later(soft.showMs.begin() + std::min<size_t>(1, soft.showMs.size()), soft.showMs.end());
    const double laterMedian = median(later);
    const double laterMax = later.empty() ? 0.0 : *std::max_element(later.begin(), later.end());
    row("later shows, median / slowest", pair(laterMedian, laterMax, " ms"), "<= 16 ms", laterMax <= 16);
    std::printf("\n%-58s %-22s\n", "for reference", "");
    const auto info = [](const char *figure, const QString &value) {
        std::printf("%-58s %-22s\n", figure, qPrintable(value));
    };
    info("vantorel to the tray answering (cold start)", QString::number(soft.startMs, 'f', 1) + QStringLiteral(" ms"));
    info("tray resident memory: never shown / shown, idle",
         QStringLiteral("%1 / %2 MB").arg(mb(soft.waitingKiB), 0, 'f', 1).arg(mb(soft.shownKiB), 0, 'f', 1));
    info("  the same, OpenGL run",
         haveGL ? QStringLiteral("%1 / %2 MB").arg(mb(gl.waitingKiB), 0, 'f', 1).arg(mb(gl.shownKiB), 0, 'f', 1)
                : noGL);
    info("first show in the OpenGL run",
         gl.showMs.empty() ? QString() : QString::number(gl.showMs.front(), 'f', 1) + QStringLiteral(" ms"));
    info("a show once the interface was given back", QString::number(soft.reshowMs, 'f', 1) + QStringLiteral(" ms"));
    info("bare Qt Quick window (360x320): resident / private dirty",
         QStringLiteral("%1 / %2 MB").arg(mb(bare.kiB), 0, 'f', 1).arg(mb(bare.dirtyKiB), 0, 'f', 1));
    info("  the same window showing six lines of text", QString::number(mb(text.kiB), 'f', 1) + QStringLiteral(" MB"));
    const double longest = stream.frameMs.empty() ? 0 : *std::max_element(stream.frameMs.begin(), stream.frameMs.end());
    const double longestGap =
        stream.intervalMs.empty() ? 0 : *std::max_element(stream.intervalMs.begin(), stream.intervalMs.end());
    info("frames while a reply streams", QString::number(stream.frameMs.size()));
    info("reply of 500 deltas at 50/s, send to done", QString::number(stream.replyMs, 'f', 1) + QStringLiteral(" ms"));
    info("frame time (animate → swapped), median / 99th percentile",
         pair(median(stream.frameMs), percentile(stream.frameMs, 99), " ms"));
    row("frame time while streaming, longest", QString::number(longest, 'f', 2) + QStringLiteral(" ms"), "<= 16 ms",
        longest <= kFrameMs);
    info("longest gap between frames (deltas every 20 ms)",
         QString::number(longestGap, 'f', 2) + QStringLiteral(" ms"));
    std::printf("(%d show trials, each hidden with Escape; memory read after %d ms idle; the interface given back "
                "%d ms after the last hide; popover status \"%s\")\n",
                kShowTrials, kIdleMs, kReleasedMs, qPrintable(stream.status));
    return 0;
}
