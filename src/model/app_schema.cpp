#include "model/app_schema.h"

#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "routines/routine.h"
#include "routines/routine_run.h"

namespace vantorel {

namespace {

// Dates are whole milliseconds since the epoch (UTC), the full precision of
// QDateTime; UUIDs are upper-case text; flags are 0 or 1; row keys are never
// reused, so a deleted record's key never names another record.
const QStringList version1 = {
    QStringLiteral(R"(CREATE TABLE "ChatThread" (
        pk INTEGER PRIMARY KEY AUTOINCREMENT,
        "projectID" TEXT NOT NULL UNIQUE,
        "createdAt" INTEGER NOT NULL,
        "updatedAt" INTEGER NOT NULL))"),
    QStringLiteral(R"(CREATE TABLE "ChatMessage" (
        pk INTEGER PRIMARY KEY AUTOINCREMENT,
        "id" TEXT NOT NULL,
        "role" TEXT NOT NULL,
        "content" TEXT NOT NULL,
        "createdAt" INTEGER NOT NULL,
        "thread" INTEGER REFERENCES "ChatThread"(pk) ON DELETE CASCADE))"),
    QStringLiteral(R"(CREATE INDEX "ChatMessage_thread" ON "ChatMessage"("thread"))"),
    QStringLiteral(R"(CREATE TABLE "Routine" (
        pk INTEGER PRIMARY KEY AUTOINCREMENT,
        "id" TEXT NOT NULL UNIQUE,
        "name" TEXT NOT NULL,
        "cadenceRaw" TEXT NOT NULL,
        "hour" INTEGER NOT NULL,
        "minute" INTEGER NOT NULL,
        "weekday" INTEGER NOT NULL,
        "presetRaw" TEXT NOT NULL,
        "customPrompt" TEXT NOT NULL,
        "projectID" TEXT NOT NULL,
        "isEnabled" INTEGER NOT NULL CHECK ("isEnabled" IN (0, 1)),
        "lastRunAt" INTEGER,
        "createdAt" INTEGER NOT NULL))"),
    QStringLiteral(R"(CREATE TABLE "RoutineRun" (
        pk INTEGER PRIMARY KEY AUTOINCREMENT,
        "id" TEXT NOT NULL UNIQUE,
        "startedAt" INTEGER NOT NULL,
        "finishedAt" INTEGER,
        "content" TEXT NOT NULL,
        "errorText" TEXT,
        "routine" INTEGER REFERENCES "Routine"(pk) ON DELETE CASCADE))"),
    QStringLiteral(R"(CREATE INDEX "RoutineRun_routine" ON "RoutineRun"("routine"))"),
};

// How each answer ended. Earlier answers are read from their text: the
// "Error: " ones failed, the empty ones never had a reply.
const QStringList version2 = {
    QStringLiteral(R"(ALTER TABLE "ChatMessage" ADD COLUMN "state" TEXT NOT NULL DEFAULT 'complete')"),
    QStringLiteral(R"(UPDATE "ChatMessage" SET "state" = 'failed'
        WHERE "role" = 'assistant' AND substr("content", 1, 7) = 'Error: ')"),
    QStringLiteral(R"(UPDATE "ChatMessage" SET "state" = 'empty'
        WHERE "role" = 'assistant' AND "content" IN ('', '_(empty response)_'))"),
};

} // namespace

Schema modelSchema()
{
    Schema schema;
    schema.entities = {&ChatThread::entityDescriptor(), &ChatMessage::entityDescriptor(), &Routine::entityDescriptor(),
                       &RoutineRun::entityDescriptor()};
    schema.migrations = {version1, version2};
    schema.applicationId = 0x56544F52; // "VTOR"
    return schema;
}

// The caller owns the returned store.
std::unique_ptr<Store> openModelStore(const QString &path, std::chrono::milliseconds lockWait)
{
    return Store::open(path, modelSchema(), lockWait);
}

} // namespace vantorel
