// Kills a chat turn with SIGKILL while its answer streams into the store, again
// and again, and checks the store after each kill: SQLite's integrity check,
// the application's own open, every turn saved before the kill still there
// in full, and the interrupted answer holding at least what was saved of it.
//
//   crash_safety [kills]            (scripts/crash-safety; default 100)
//
// The victim is this program with --victim: the popover's path without the
// window (AppContext, TurnController, ChatStore on the store), asking the
// scripted Anthropic server of tests/peers/models turn after turn. Every
// streamed value is saved as it arrives, so a kill lands in a save often.
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/turn_controller.h"
#include "model/app_context.h"
#include "model/app_schema.h"
#include "platform/error.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "platform/store/store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace vantorel;

namespace {

const QString kProject = QStringLiteral("or_crash_safety");

// Long enough for about a hundred deltas, each one a save.
QString longAnswer()
{
    QString text;
    for (int i = 0; i < 25; ++i)
        text += QStringLiteral("Sentence %1 of the answer, with **bold** and a [link](https://peec.ai). ").arg(i);
    return text.trimmed();
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// ---------------------------------------------------------------- victim

QCoro::Task<int> victim(QString dir, QUrl endpoint, QString run)
{
    AppContextOptions options;
    options.settingsPath = dir + QStringLiteral("/settings.conf");
    options.keychain = std::make_unique<MemoryKeychain>();
    options.anthropicEndpoint = endpoint;
    options.peecEndpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mcp")); // never asked: not connected
    options.storePath = dir + QStringLiteral("/store.sqlite");
    options.storeLockWait = std::chrono::milliseconds(5000); // the last victim's lock goes with its process
    AppContext context(std::move(options));
    context.settings().setLlmProvider(QStringLiteral("anthropic"));

    ChatStore chat(context.clock());
    chat.setContext(&context.store());
    chat.switchThread(kProject);
    const std::unique_ptr<TurnController> turn = context.makeTurnController();
    turn->setChatStore(&chat);

    // Each value is saved right after it is announced, so when one arrives
    // the one before it is in the store: that length is reported as kept.
    int number = 0;
    qsizetype previous = -1;
    QObject::connect(turn.get(), &TurnController::replyChanged, turn.get(), [&](const QString &reply) {
        if (previous < 0)
            say(QStringLiteral("streaming %1").arg(number));
        else
            say(QStringLiteral("kept %1 %2").arg(number).arg(previous));
        previous = reply.size();
    });
    for (;;) {
        ++number;
        previous = -1;
        const QString prompt = QStringLiteral("run %1 turn %2").arg(run).arg(number);
        turn->setPrompt(prompt);
        const TurnResult result = co_await turn->sendPrompt();
        if (result.outcome != TurnOutcome::answered) {
            say(QStringLiteral("failed %1").arg(result.text));
            co_return 2;
        }
        try {
            context.store().save(); // nothing should be pending; a failure must not pass as saved
        } catch (const StoreError &error) {
            say(QStringLiteral("failed %1").arg(error.description()));
            co_return 2;
        }
        say(QStringLiteral("saved %1").arg(prompt));
    }
}

// ---------------------------------------------------------------- driver

struct Check {
    bool integrityOk = false;
    QString integrity;
    bool opened = false;
    QString openError;
    QHash<QString, QString> answers; // question → its answer, paired by creation time
    int partialAnswers = 0;          // cut by a kill: neither empty nor whole
};

Check checkStore(const QString &path, const QString &answer)
{
    Check check;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("integrity"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            QStringList rows;
            if (query.exec(QStringLiteral("PRAGMA integrity_check"))) {
                while (query.next())
                    rows << query.value(0).toString();
            } else {
                rows << query.lastError().text();
            }
            check.integrity = rows.join(QStringLiteral("; "));
            check.integrityOk = rows == QStringList{QStringLiteral("ok")};
        } else {
            check.integrity = db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("integrity"));

    try {
        const std::unique_ptr<Store> store = openModelStore(path, std::chrono::milliseconds(5000));
        check.opened = true;
        // A question and its answer are made together, with one time stamp.
        QHash<QDateTime, QString> questions, replies;
        for (ChatMessage *message : store->fetch<ChatMessage>()) {
            if (message->role() == ChatMessage::Role::User) {
                questions.insert(message->createdAt(), message->content());
            } else {
                replies.insert(message->createdAt(), message->content());
                if (!message->content().isEmpty() && message->content() != answer)
                    ++check.partialAnswers;
            }
        }
        for (auto it = questions.cbegin(); it != questions.cend(); ++it)
            check.answers.insert(it.value(), replies.value(it.key(), QStringLiteral("(no answer)")));
    } catch (const Error &error) {
        check.openError = error.description();
    }
    return check;
}

int driver(int kills)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        say(QStringLiteral("no temporary folder"));
        return 1;
    }
    const QString answer = longAnswer();
    QProcess peer;
    peer.start(QStringLiteral("node"),
               {QStringLiteral(VANTOREL_SOURCE_DIR "/tests/peers/models/anthropic.mjs"), QStringLiteral("--port"),
                QStringLiteral("0"), QStringLiteral("--delay"), QStringLiteral("3"), QStringLiteral("--answer"), answer,
                QStringLiteral("--watch-stdin")});
    QByteArray banner;
    while (!banner.contains('\n') && peer.waitForReadyRead(20'000))
        banner += peer.readAllStandardOutput();
    if (!banner.startsWith("LISTENING ")) {
        say(QStringLiteral("the scripted model server did not start (is node installed?)"));
        return 1;
    }
    const QUrl endpoint(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(banner.mid(10).trimmed().toInt()));
    const QString storePath = dir.filePath(QStringLiteral("store.sqlite"));

    QSet<QString> saved; // every prompt a victim reported as saved, over all runs
    int corrupt = 0, unopenable = 0, lostTurns = 0, lostAnswers = 0, lostStreamed = 0, partial = 0, selfEnded = 0;
    int killedInStream = 0;
    QElapsedTimer clock;
    clock.start();
    QRandomGenerator random(20261215);
    for (int run = 1; run <= kills; ++run) {
        // Which turn's stream to kill, and how far into it (about 300 ms long).
        const int targetTurn = 1 + int(random.bounded(3));
        const int delayMs = int(random.bounded(350));

        QProcess victim;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("share")));
        env.remove(QStringLiteral("VANTOREL_LOG_STDERR"));
        victim.setProcessEnvironment(env);
        victim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        victim.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--victim"), dir.path(), endpoint.toString(), QString::number(run)});
        QByteArray out;
        bool killed = false;
        QElapsedTimer wait;
        wait.start();
        while (!killed && victim.state() != QProcess::NotRunning && wait.elapsed() < 60'000) {
            victim.waitForReadyRead(50);
            out += victim.readAllStandardOutput();
            if (out.contains(QStringLiteral("streaming %1\n").arg(targetTurn).toUtf8())) {
                QElapsedTimer into;
                into.start();
                while (into.elapsed() < delayMs && victim.state() != QProcess::NotRunning)
                    victim.waitForReadyRead(int(std::max<qint64>(1, delayMs - into.elapsed())));
                ::kill(pid_t(victim.processId()), SIGKILL);
                killed = true;
            }
        }
        if (!killed) {
            victim.kill();
            ++selfEnded;
        }
        victim.waitForFinished(10'000);
        out += victim.readAllStandardOutput();

        const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        int savedThisRun = 0;
        int keptTurn = 0;        // the last turn with part of its answer in the store
        qsizetype keptChars = 0; // and how much of it
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("saved "))) {
                saved.insert(line.mid(6));
                ++savedThisRun;
            } else if (line.startsWith(QLatin1String("kept "))) {
                keptTurn = line.section(QLatin1Char(' '), 1, 1).toInt();
                keptChars = line.section(QLatin1Char(' '), 2, 2).toLongLong();
            } else if (line.startsWith(QLatin1String("failed "))) {
                say(QStringLiteral("run %1: the victim failed: %2").arg(run).arg(line.mid(7)));
            }
        }
        if (savedThisRun < targetTurn)
            ++killedInStream; // the target turn was not confirmed: the kill came before its last save returned

        const Check check = checkStore(storePath, answer);
        if (!check.integrityOk) {
            ++corrupt;
            say(QStringLiteral("run %1: integrity_check: %2").arg(run).arg(check.integrity));
        }
        if (!check.opened) {
            ++unopenable;
            say(QStringLiteral("run %1: the store did not open: %2").arg(run).arg(check.openError));
            continue;
        }
        int missing = 0, cut = 0;
        for (const QString &prompt : std::as_const(saved)) {
            if (!check.answers.contains(prompt))
                ++missing;
            else if (check.answers.value(prompt) != answer)
                ++cut;
        }
        if (missing > 0 || cut > 0)
            say(QStringLiteral("run %1: of the saved turns, %2 questions missing, %3 answers missing or cut")
                    .arg(run)
                    .arg(missing)
                    .arg(cut));
        lostTurns = std::max(lostTurns, missing);
        lostAnswers = std::max(lostAnswers, cut);
        // The interrupted answer keeps at least what was saved of it, and only that answer's text.
        if (keptTurn > 0) {
            const QString prompt = QStringLiteral("run %1 turn %2").arg(run).arg(keptTurn);
            const QString stored = check.answers.value(prompt);
            if (stored.size() < keptChars || !answer.startsWith(stored)) {
                ++lostStreamed;
                say(QStringLiteral("run %1: %2 characters of the streamed answer were saved, %3 are stored")
                        .arg(run)
                        .arg(keptChars)
                        .arg(stored.size()));
            }
        }
        partial = check.partialAnswers;
    }
    peer.closeWriteChannel();
    peer.waitForFinished(5000);

    say(QStringLiteral("crash safety: %1 SIGKILLs of a turn streaming into the store, %2 s")
            .arg(kills)
            .arg(clock.elapsed() / 1000.0, 0, 'f', 1));
    say(QStringLiteral("  killed during the streamed answer:       %1").arg(killedInStream));
    say(QStringLiteral("  victims that ended before the kill:      %1").arg(selfEnded));
    say(QStringLiteral("  corrupt stores (PRAGMA integrity_check): %1").arg(corrupt));
    say(QStringLiteral("  stores the application could not open:   %1").arg(unopenable));
    say(QStringLiteral("  saved turns:                             %1").arg(saved.size()));
    say(QStringLiteral("  saved questions lost:                    %1").arg(lostTurns));
    say(QStringLiteral("  saved answers lost or cut:               %1").arg(lostAnswers));
    say(QStringLiteral("  interrupted answers shorter than saved:  %1").arg(lostStreamed));
    say(QStringLiteral("  cut answers kept (text up to the kill):  %1").arg(partial));
    return corrupt + unopenable + lostTurns + lostAnswers + lostStreamed + selfEnded > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--victim")) {
        int exitCode = 1;
        QTimer::singleShot(0, &app, [&] {
            [](int &code, QString dir, QUrl endpoint, QString run) -> QCoro::Task<> {
                code = co_await victim(dir, endpoint, run);
                QCoreApplication::exit(code);
            }(exitCode, args.at(2), QUrl(args.at(3)), args.at(4));
        });
        app.exec();
        return exitCode;
    }
    const int kills = args.size() > 1 ? args.at(1).toInt() : 100;
    if (kills <= 0) {
        say(QStringLiteral("usage: crash_safety [kills]"));
        return 2;
    }
    return driver(kills);
}
