#pragma once
// Test doubles shared by the test programs: a gate that holds a coroutine
// until the test opens it, a provider that streams a script, and a keyring
// that answers reads only when the test lets it.
#include "platform/keychain/keychain.h"
#include "providers/llm_provider.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vantorel::test {

// Suspends coroutines until opened; a gate opened earlier lets them through.
class Gate : public QObject {
    Q_OBJECT
public:
    QCoro::Task<> wait();
    void open();
    bool isOpen() const { return m_open; }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// Items in memory; reads wait at the gate (a keyring busy with its unlock
// prompt), saves and deletes do not.
class GatedKeychain final : public KeychainBackend {
public:
    explicit GatedKeychain(Gate *gate)
        : m_gate(gate)
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> save(QString key, QString value) override { return m_memory.save(key, value); }
    QCoro::Task<void> remove(QString key) override { return m_memory.remove(key); }
    // Reads answered so far; it outlives the keychain.
    const std::shared_ptr<int> answered = std::make_shared<int>(0);

private:
    QPointer<Gate> m_gate;
    MemoryKeychain m_memory;
};

// A provider whose reply stream optionally waits at a gate, yields the given
// values, then ends or throws.
class ScriptedProvider final : public LLMProvider {
public:
    QStringList values;
    std::optional<QString> error;
    QPointer<Gate> gate;
    // Called before each value is handed over, and once more after the last.
    std::function<void()> beforeValue;
    // Every prompt streamed; copies of one log may be shared by several providers.
    std::shared_ptr<QStringList> prompts = std::make_shared<QStringList>();
    // The earlier exchanges each prompt was sent with.
    std::shared_ptr<QList<QList<ChatExchange>>> earlier = std::make_shared<QList<QList<ChatExchange>>>();

    QString displayName() const override { return QStringLiteral("Scripted"); }
    using LLMProvider::streamReply;
    ReplyStream streamReply(const ReplyRequest &request) const override;
};

} // namespace vantorel::test
