/*
 * Runs five test objects in turn under one QCoreApplication and ORs their results, so the exit
 * status is zero only when each passed. Each block destroys its object before the next is
 * constructed.
 */
#include "test_routines.h"

#include <QCoreApplication>
#include <QTest>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        TestRoutineRecords records;
        status |= QTest::qExec(&records, argc, argv);
    }
    {
        TestAppSchema schema;
        status |= QTest::qExec(&schema, argc, argv);
    }
    {
        TestRoutineNotifications notifications;
        status |= QTest::qExec(&notifications, argc, argv);
    }
    {
        TestRoutineScheduler scheduler;
        status |= QTest::qExec(&scheduler, argc, argv);
    }
    {
        TestRoutinesEndToEnd endToEnd;
        status |= QTest::qExec(&endToEnd, argc, argv);
    }
    return status;
}
