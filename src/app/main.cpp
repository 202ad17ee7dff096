#include "cli.h"

#include "platform/app_id.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(vantorel::kAppName));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTOREL_VERSION));
    return vantorel::cli::run(app.arguments().mid(1));
}
