#pragma once
// The routine test suites, and the application schema over them, run one
// after the other by main.cpp.
#include <QObject>

class TestRoutineRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void presets_data();
    void presets();
    void unrecognisedRawValues();
    void nextFire_data();
    void nextFire();
    void scheduleDescription_data();
    void scheduleDescription();
    void runSucceeded_data();
    void runSucceeded();
};

class TestRoutineNotifications : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void notificationBody_data();
    void notificationBody();
    void authorization_data();
    void authorization();
    void postedBriefs();
    void postWaitsForAuthorization();
    void clickBringsAppToFront();
    void dbusService();
    void notificationModule();
};

class TestRoutineScheduler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void firstRunCountsFromCreation_data();
    void firstRunCountsFromCreation();
    void missedDaysCollapseIntoOneRun();
    void twoTicksInOneMinuteStartOneRun();
    void disabledRunsOnlyOnDemand();
    void backoffAfterEveryRun_data();
    void backoffAfterEveryRun();
    void runOutcomes_data();
    void runOutcomes();
    void prefetchFailures_data();
    void prefetchFailures();
    void prefetchContextText_data();
    void prefetchContextText();
    void routineDeletedMidRun_data();
    void routineDeletedMidRun();
    void saveFailures();
    void storeMissingOrUnreadable();
    void startAndResume();
    void clickRaisesApp();
};

class TestRoutinesEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void dueRoutineRunsAndPostsBrief();

private:
    struct Private;
    Private *d = nullptr;
};

class TestAppSchema : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void opensWithFourTypesInOrder();
    void uniqueFieldsAndCascadesAreDeclared();
    void recordsRoundTripExactly();
    void earlierAnswersGetTheirState();
};
