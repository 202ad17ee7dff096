#pragma once
// A tool the on-device model may call: a name, a description, an argument
// schema (an object whose properties are all required) and an asynchronous call.
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vantorel {

struct ToolArgument {
    QString name;
    QString type; // "boolean" or "string"
    QString description;
};

class OnDeviceTool {
public:
    virtual ~OnDeviceTool();
    virtual QString name() const = 0;
    virtual QString description() const = 0;
    // The properties in the order they are declared.
    virtual QList<ToolArgument> arguments() const = 0;
    // Runs the tool with decoded arguments; the output text or a thrown Error.
    virtual QCoro::Task<QString> call(QJsonObject arguments) const = 0;
};

using OnDeviceToolPtr = std::shared_ptr<const OnDeviceTool>;
using OnDeviceTools = QList<OnDeviceToolPtr>;

} // namespace vantorel
