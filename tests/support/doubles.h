#pragma once
// Test doubles shared by the test programs: a gate that holds a coroutine
// until the test opens it, and a provider that streams a script.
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

    QString displayName() const override { return QStringLiteral("Scripted"); }
    ReplyStream streamReply(const QString &prompt) const override;
};

} // namespace vantorel::test
