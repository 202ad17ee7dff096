#include <QTest>
class TestProviders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};
QTEST_GUILESS_MAIN(TestProviders)
#include "test_providers.moc"
