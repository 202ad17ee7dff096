// What the store costs on the paths the interface waits on: one streamed
// answer saved value by value, and opening a long thread.
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/chat_thread.h"
#include "model/app_schema.h"
#include "platform/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vantorel;

namespace {

struct Figures {
    double median, p90, p99, max, total;
};

// Takes its samples by value, so sorting leaves the caller's vector in the order measured. At
// least one sample is needed, since back() and size() - 1 have no meaning on an empty vector.
// Input is in nanoseconds, all results in milliseconds.
Figures summarize(std::vector<qint64> nanos)
{
    std::sort(nanos.begin(), nanos.end());
    double total = 0;
    for (qint64 n : nanos)
        total += double(n);
    // The rank is cut down to a whole index, with no interpolation. For the 9 cold rounds p90
    // gives 0.9 * 8 = 7.2 and p99 gives 7.92, so both read index 7, the second slowest, and only
    // max shows the slowest.
    auto at = [&](double q) { return double(nanos[size_t(q * double(nanos.size() - 1))]) / 1e6; };
    return {at(0.5), at(0.9), at(0.99), double(nanos.back()) / 1e6, total / 1e6};
}

void print(const char *what, const Figures &f, size_t count)
{
    std::printf("%-52s n=%-5zu median %8.3f ms  p90 %8.3f  p99 %8.3f  max %8.3f  total %8.1f ms\n", what, count,
                f.median, f.p90, f.p99, f.max, f.total);
}

void streamedAnswer(const QString &path)
{
    auto store = openModelStore(path);
    // Declared after the store, so it is destroyed first and its context pointer stays valid for
    // its whole life.
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("bench"));
    // A thread with some history, as in real use.
    for (int i = 0; i < 20; ++i)
        chat.setContent(chat.beginTurn(QStringLiteral("earlier question")), QString(2000, QLatin1Char('x')));
    ChatMessage *answer = chat.beginTurn(QStringLiteral("How is my brand doing?"));

    const int saves = 2000;
    const QString full = QString(8192, QLatin1Char('w'));
    std::vector<qint64> nanos;
    nanos.reserve(saves);
    QElapsedTimer timer;
    for (int i = 1; i <= saves; ++i) {
        // Integer division sets the length: 4 characters at i = 1, all 8192 at i = 2000. The
        // prefix is cut before the timer starts, which keeps that copy out of the figure.
        const QString text = full.left(8192 * i / saves);
        timer.start();
        chat.setContent(answer, text);
        nanos.push_back(timer.nsecsElapsed());
    }
    print("setContent + save, reply growing to 8 KB", summarize(nanos), nanos.size());
}

void longThread(const QString &path)
{
    const int count = 10'000;
    {
        // The inner scope ends this store's life before the rounds below open the same path, so
        // they must read what save() wrote.
        auto store = openModelStore(path);
        auto *thread = new ChatThread(QStringLiteral("big"), QDateTime::currentDateTime());
        store->insert(thread);
        QDateTime at = QDateTime::currentDateTime().addDays(-30);
        for (int i = 0; i < count; ++i) {
            new ChatMessage(i % 2 ? ChatMessage::Role::Assistant : ChatMessage::Role::User,
                            QStringLiteral("message %1 with some text of a usual length for a chat turn").arg(i),
                            thread, at);
            // Gives every message its own rising time; 10,000 steps of 137 ms span about 23
            // minutes.
            at = at.addMSecs(137);
        }
        store->insert(new ChatThread(QStringLiteral("small"), QDateTime::currentDateTime()));
        store->save();
    }

    // Cold: a freshly opened store reads the thread and its 10,000 messages.
    std::vector<qint64> cold;
    QElapsedTimer timer;
    for (int round = 0; round < 9; ++round) {
        // A new store and ChatStore each round keep loaded objects from carrying over. Opening
        // happens before the timer starts, so it isn't counted.
        auto store = openModelStore(path);
        ChatStore chat;
        chat.setContext(store.get());
        timer.start();
        chat.switchThread(QStringLiteral("big"));
        chat.reloadMessages();
        cold.push_back(timer.nsecsElapsed());
        if (chat.messages().size() != count)
            std::printf("unexpected message count %lld\n", qlonglong(chat.messages().size()));
    }
    print("switchThread + reloadMessages, 10,000 messages, cold", summarize(cold), cold.size());

    // Warm: switching back to a thread already in memory.
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    // This untimed first switch, on a store kept for all rounds, comes before any warm sample.
    chat.switchThread(QStringLiteral("big"));
    std::vector<qint64> warm;
    for (int round = 0; round < 51; ++round) {
        // Leaves the big thread outside the timed span, so each sample measures a real change of
        // thread.
        chat.switchThread(QStringLiteral("small"));
        timer.start();
        chat.switchThread(QStringLiteral("big"));
        chat.reloadMessages();
        warm.push_back(timer.nsecsElapsed());
    }
    print("switchThread + reloadMessages, 10,000 messages, warm", summarize(warm), warm.size());

    // Streaming into that long thread.
    ChatMessage *answer = chat.beginTurn(QStringLiteral("question"));
    std::vector<qint64> nanos;
    for (int i = 1; i <= 500; ++i) {
        timer.start();
        // Here the timed span also covers building the string, from 16 characters up to 8192.
        chat.setContent(answer, QString(8192 * i / 500, QLatin1Char('w')));
        nanos.push_back(timer.nsecsElapsed());
    }
    print("setContent + save in the 10,000-message thread", summarize(nanos), nanos.size());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Outlives both benchmarks, whose stores are locals, so the directory is removed only after
    // they are gone.
    QTemporaryDir dir;
    std::printf("store benchmark (SQLite WAL, synchronous=NORMAL) in %s\n", qPrintable(dir.path()));
    streamedAnswer(dir.filePath(QStringLiteral("stream.sqlite")));
    longThread(dir.filePath(QStringLiteral("long.sqlite")));
    return 0;
}
