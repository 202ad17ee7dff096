#pragma once
// Peec AI records (plain values) and the parsers that read them from the
// result tables of the Peec AI MCP tools.
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace vantorel {

// An absent value reads as null in QML.
QVariant optionalToVariant(const std::optional<double> &value);
QVariant optionalToVariant(const std::optional<QString> &value);

// One Peec AI project. Identity: id.
struct Project {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString status MEMBER status)
public:
    QString id;
    QString name;
    QString status;

    friend bool operator==(const Project &, const Project &) = default;
};

// The metrics of one tracked brand in one date window, with the change
// against the previous window once the data service has merged them.
struct BrandMetrics {
    Q_GADGET
    Q_PROPERTY(QString brandID MEMBER brandID)
    Q_PROPERTY(QString brandName MEMBER brandName)
    Q_PROPERTY(QVariant visibility READ visibilityValue)
    Q_PROPERTY(QVariant shareOfVoice READ shareOfVoiceValue)
    Q_PROPERTY(QVariant sentiment READ sentimentValue)
    Q_PROPERTY(qint64 mentionCount MEMBER mentionCount)
    Q_PROPERTY(QVariant visibilityDelta READ visibilityDeltaValue)
    Q_PROPERTY(QVariant shareOfVoiceDelta READ shareOfVoiceDeltaValue)
    Q_PROPERTY(QVariant sentimentDelta READ sentimentDeltaValue)
public:
    QString brandID;
    QString brandName;
    std::optional<double> visibility;
    std::optional<double> shareOfVoice;
    std::optional<double> sentiment;
    qint64 mentionCount = 0;
    std::optional<double> visibilityDelta;
    std::optional<double> shareOfVoiceDelta;
    std::optional<double> sentimentDelta;

    QVariant visibilityValue() const { return optionalToVariant(visibility); }
    QVariant shareOfVoiceValue() const { return optionalToVariant(shareOfVoice); }
    QVariant sentimentValue() const { return optionalToVariant(sentiment); }
    QVariant visibilityDeltaValue() const { return optionalToVariant(visibilityDelta); }
    QVariant shareOfVoiceDeltaValue() const { return optionalToVariant(shareOfVoiceDelta); }
    QVariant sentimentDeltaValue() const { return optionalToVariant(sentimentDelta); }

    friend bool operator==(const BrandMetrics &, const BrandMetrics &) = default;
};

// One brand report as the popover shows it.
struct BrandReport {
    Q_GADGET
    Q_PROPERTY(QString projectID MEMBER projectID)
    Q_PROPERTY(QString startDate MEMBER startDate)
    Q_PROPERTY(QString endDate MEMBER endDate)
    Q_PROPERTY(QVariantList brands READ brandsList)
public:
    QString projectID;
    QString startDate; // "yyyy-MM-dd"
    QString endDate;   // "yyyy-MM-dd"
    QList<BrandMetrics> brands;

    QVariantList brandsList() const;

    friend bool operator==(const BrandReport &, const BrandReport &) = default;
};

// One recommended action. Identity: id.
struct Action {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QVariant summary READ summaryValue)
    Q_PROPERTY(QVariant category READ categoryValue)
    Q_PROPERTY(QVariant score READ scoreValue)
public:
    QString id;
    QString title;
    std::optional<QString> summary;
    std::optional<QString> category;
    std::optional<double> score;

    QVariant summaryValue() const { return optionalToVariant(summary); }
    QVariant categoryValue() const { return optionalToVariant(category); }
    QVariant scoreValue() const { return optionalToVariant(score); }

    friend bool operator==(const Action &, const Action &) = default;
};

// One tool offered by the Peec AI MCP server. Identity: name.
struct MCPTool {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QVariant title READ titleValue)
    Q_PROPERTY(QString description MEMBER description)
    Q_PROPERTY(bool readOnly MEMBER readOnly)
public:
    QString name;
    std::optional<QString> title;
    QString description;
    bool readOnly = false;

    QVariant titleValue() const { return optionalToVariant(title); }

    friend bool operator==(const MCPTool &, const MCPTool &) = default;
};

size_t qHash(const Project &value, size_t seed = 0) noexcept;
size_t qHash(const BrandMetrics &value, size_t seed = 0) noexcept;
size_t qHash(const BrandReport &value, size_t seed = 0) noexcept;
size_t qHash(const Action &value, size_t seed = 0) noexcept;
size_t qHash(const MCPTool &value, size_t seed = 0) noexcept;

// JSON objects keyed by the records' field names; absent values are null.
QJsonObject toJson(const Project &value);
QJsonObject toJson(const BrandMetrics &value);
QJsonObject toJson(const BrandReport &value);
QJsonObject toJson(const Action &value);
QJsonObject toJson(const MCPTool &value);

// Parsers of a "tools/call" result object. Each returns all its records or
// throws MCPError (malformed) or JsonParseError; rows that do not fit are
// skipped silently.
QList<Project> parseProjects(const QJsonObject &result);
QList<BrandMetrics> parseBrandReport(const QJsonObject &result);
QList<Action> parseActions(const QJsonObject &result);
// One element of a "tools/list" result's "tools"; nothing when it has no name.
std::optional<MCPTool> parseTool(const QJsonObject &element);

// Cell coercions: a JSON number or nothing; a JSON number truncated toward
// zero (saturating at the 64-bit limits) or 0.
std::optional<double> coerceDouble(const QJsonValue &cell);
qint64 coerceCount(const QJsonValue &cell);

} // namespace vantorel

Q_DECLARE_METATYPE(vantorel::Project)
Q_DECLARE_METATYPE(vantorel::BrandMetrics)
Q_DECLARE_METATYPE(vantorel::BrandReport)
Q_DECLARE_METATYPE(vantorel::Action)
Q_DECLARE_METATYPE(vantorel::MCPTool)
