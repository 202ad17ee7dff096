/*
 * Turns the results of Peec AI tool calls into plain records and gives those records hashes, JSON
 * objects and values that QML can read. The three table parsers share one path: readResultTable
 * raises a reported tool error, unpacks the JSON text in the first content element and returns
 * columns and rows, then the parser finds its columns by name and builds a record from each usable
 * row. A broken table throws, while a row without its required text is dropped. Optional fields
 * stay empty when their cell is missing or of the wrong type, and later come out as null. No state
 * is kept between calls.
 */
#include "peec/peec_records.h"

#include "platform/text/terminal_text.h"

#include "peec/mcp_error.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace vantorel {

// fromValue(nullptr) stores a real null; a default-constructed QVariant would reach QML as
// undefined, and a strict comparison with null would fail there. A present 0.0 stays a number.
QVariant optionalToVariant(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

QVariant optionalToVariant(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant::fromValue(nullptr);
}

// Wraps a copy of each brand in a QVariant, in report order. The list is built anew on each call,
// so changing it leaves the report as it was.
QVariantList BrandReport::brandsList() const
{
    QVariantList list;
    list.reserve(brands.size());
    for (const auto &brand : brands)
        list.append(QVariant::fromValue(brand));
    return list;
}

namespace {

// Mixes in a present or absent flag ahead of the value, so an empty optional and one that holds
// 0.0 or an empty string feed different input to the hash. The result becomes the seed for the
// next field, which chains the fields together.
template <typename T> size_t hashOptional(const std::optional<T> &value, size_t seed)
{
    return value ? qHashMulti(seed, true, *value) : qHashMulti(seed, false);
}

// An absent value and a non-finite one both come out as null, so a reader of the JSON cannot tell
// them apart.
QJsonValue jsonNumber(const std::optional<double> &value)
{
    // JSON has no spelling for infinities or NaN.
    if (!value || !std::isfinite(*value))
        return QJsonValue::Null;
    return *value;
}

// A present but empty string stays an empty string; only an absent one becomes null.
QJsonValue jsonText(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

} // namespace

// Equal values must hash alike, so these qHash functions may mix in only what the defaulted
// operator== compares. A new field left out here costs extra collisions, not wrong lookups.
size_t qHash(const Project &v, size_t seed) noexcept { return qHashMulti(seed, v.id, v.name, v.status); }

size_t qHash(const BrandMetrics &v, size_t seed) noexcept
{
    seed = qHashMulti(seed, v.brandID, v.brandName);
    seed = hashOptional(v.visibility, seed);
    seed = hashOptional(v.shareOfVoice, seed);
    seed = hashOptional(v.sentiment, seed);
    seed = qHashMulti(seed, v.mentionCount);
    seed = hashOptional(v.visibilityDelta, seed);
    seed = hashOptional(v.shareOfVoiceDelta, seed);
    return hashOptional(v.sentimentDelta, seed);
}

// Each brand's hash seeds the next, so the order of the brands counts, as it does in the list
// comparison of operator==. With no brands the hash rests on the project and the two dates.
size_t qHash(const BrandReport &v, size_t seed) noexcept
{
    seed = qHashMulti(seed, v.projectID, v.startDate, v.endDate);
    for (const auto &brand : v.brands)
        seed = qHash(brand, seed);
    return seed;
}

size_t qHash(const Action &v, size_t seed) noexcept
{
    seed = qHashMulti(seed, v.id, v.title);
    seed = hashOptional(v.summary, seed);
    seed = hashOptional(v.category, seed);
    return hashOptional(v.score, seed);
}

size_t qHash(const MCPTool &v, size_t seed) noexcept
{
    seed = qHashMulti(seed, v.name);
    seed = hashOptional(v.title, seed);
    return qHashMulti(seed, v.description, v.readOnly);
}

QJsonObject toJson(const Project &v)
{
    return {{QStringLiteral("id"), v.id}, {QStringLiteral("name"), v.name}, {QStringLiteral("status"), v.status}};
}

// An empty metric keeps its key and gets null, so the set of keys is the same for every brand.
// mentionCount has no absent form: a 0 may also come from a missing count.
QJsonObject toJson(const BrandMetrics &v)
{
    return {
        {QStringLiteral("brandID"), v.brandID},
        {QStringLiteral("brandName"), v.brandName},
        {QStringLiteral("visibility"), jsonNumber(v.visibility)},
        {QStringLiteral("shareOfVoice"), jsonNumber(v.shareOfVoice)},
        {QStringLiteral("sentiment"), jsonNumber(v.sentiment)},
        {QStringLiteral("mentionCount"), v.mentionCount},
        {QStringLiteral("visibilityDelta"), jsonNumber(v.visibilityDelta)},
        {QStringLiteral("shareOfVoiceDelta"), jsonNumber(v.shareOfVoiceDelta)},
        {QStringLiteral("sentimentDelta"), jsonNumber(v.sentimentDelta)},
    };
}

QJsonObject toJson(const BrandReport &v)
{
    QJsonArray brands;
    for (const auto &brand : v.brands)
        brands.append(toJson(brand));
    return {
        {QStringLiteral("projectID"), v.projectID},
        {QStringLiteral("startDate"), v.startDate},
        {QStringLiteral("endDate"), v.endDate},
        {QStringLiteral("brands"), brands},
    };
}

QJsonObject toJson(const Action &v)
{
    return {
        {QStringLiteral("id"), v.id},
        {QStringLiteral("title"), v.title},
        {QStringLiteral("summary"), jsonText(v.summary)},
        {QStringLiteral("category"), jsonText(v.category)},
        {QStringLiteral("score"), jsonNumber(v.score)},
    };
}

QJsonObject toJson(const MCPTool &v)
{
    return {
        {QStringLiteral("name"), v.name},
        {QStringLiteral("title"), jsonText(v.title)},
        {QStringLiteral("description"), v.description},
        {QStringLiteral("readOnly"), v.readOnly},
    };
}

// Text is not converted: the string "0.4" gives nothing, as do null, a boolean and the undefined
// value of a missing cell.
std::optional<double> coerceDouble(const QJsonValue &cell)
{
    if (!cell.isDouble())
        return std::nullopt;
    return cell.toDouble();
}

// isDouble() holds for any JSON number, integers included. Traced: 12 returns through toInteger(),
// 2.9 fails the whole-number test and is cut to 2, -2.9 gives -2, and 1e19 is whole but beyond the
// 9.0e18 bound, so it ends at the largest qint64. Text, null and missing cells count as 0.
qint64 coerceCount(const QJsonValue &cell)
{
    if (!cell.isDouble())
        return 0;
    const double number = cell.toDouble();
    // Whole numbers come back exactly (a double would lose digits beyond 2^53).
    if (std::trunc(number) == number && std::abs(number) < 9.0e18)
        return cell.toInteger();
    // A fraction is truncated toward zero; counts beyond the 64-bit range
    // saturate instead of overflowing.
    if (std::isnan(number))
        return 0;
    // The limits are 2^63 and its negative, which a double holds exactly; the largest qint64, 2^63
    // - 1, would round up to 2^63. Both tests must precede the final cast, because converting an
    // out-of-range double to an integer is undefined behaviour. Infinities end here too.
    if (number >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (number <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(std::trunc(number));
}

namespace {

// A cell belongs to the column name at the same index. Nothing makes a row as long as the list of
// columns, so cells are read through cell(), which checks the index.
struct ResultTable {
    QStringList columns;
    QList<QJsonArray> rows;

    // Position of the first column with this exact name, -1 when none.
    qsizetype column(const QString &name) const { return columns.indexOf(name); }
};

// The cell of `column` in `row`; undefined when the column is missing or the row too short.
QJsonValue cell(const QJsonArray &row, qsizetype column)
{
    // Undefined is neither text nor number, so a column index of -1 can be passed straight in:
    // coerceDouble and nonEmptyText turn the cell into nothing, coerceCount into 0.
    if (column < 0 || column >= row.size())
        return QJsonValue(QJsonValue::Undefined);
    return row.at(column);
}

// A result flagged as an error carries the server's message, not data.
void throwIfToolError(const QJsonObject &result)
{
    // A missing isError, or one that is not a boolean, reads as false, and the result goes on to
    // be parsed as data.
    if (!result.value(QLatin1String("isError")).toBool())
        return;
    // Blank texts and elements without text are passed over; " Rate limit " and "Try later" join
    // to "Rate limit Try later". When nothing is left, the fixed sentence below is thrown instead.
    QStringList texts;
    for (const auto &element : result.value(QLatin1String("content")).toArray()) {
        const QJsonValue text = element.toObject().value(QLatin1String("text"));
        if (text.isString() && !text.toString().trimmed().isEmpty())
            texts << text.toString().trimmed();
    }
    const QString message = leftCodePoints(texts.join(QLatin1Char(' ')), 500);
    throw MCPError::tool(message.isEmpty() ? QStringLiteral("The Peec AI tool reported an error.") : message);
}

// The table is JSON within JSON: the first element's text is a string such as
// {"columns":["id","name"],"rows":[["a1","Acme"]]}. A wrong shape at any level throws with
// payloadDetail, which tells the tools apart in the message. An empty rows array is valid and
// gives a table without rows.
ResultTable readResultTable(const QJsonObject &result, const QString &payloadDetail)
{
    // This has to come first: an error result carries prose, which would otherwise fail as a
    // malformed table and hide the server's message.
    throwIfToolError(result);
    const QJsonValue content = result.value(QLatin1String("content"));
    if (!content.isArray() || content.toArray().isEmpty())
        throw MCPError::malformed(payloadDetail);
    const QJsonArray elements = content.toArray();
    // One element that is not an object rejects the whole result, although only the first is read
    // further on.
    for (const auto &element : elements) {
        if (!element.isObject())
            throw MCPError::malformed(payloadDetail);
    }
    const QJsonValue text = elements.at(0).toObject().value(QLatin1String("text"));
    if (!text.isString())
        throw MCPError::malformed(payloadDetail);

    const QJsonValue table = parseJsonText(text.toString().toUtf8());
    if (!table.isObject())
        throw MCPError::malformed(payloadDetail);
    const QJsonValue columns = table.toObject().value(QLatin1String("columns"));
    const QJsonValue rows = table.toObject().value(QLatin1String("rows"));
    if (!columns.isArray() || !rows.isArray())
        throw MCPError::malformed(payloadDetail);

    ResultTable out;
    for (const auto &name : columns.toArray()) {
        if (!name.isString())
            throw MCPError::malformed(payloadDetail);
        out.columns.append(name.toString());
    }
    for (const auto &row : rows.toArray()) {
        if (!row.isArray())
            throw MCPError::malformed(payloadDetail);
        out.rows.append(row.toArray());
    }
    return out;
}

// The first alias that names a column wins; -1 when none does.
qsizetype aliasedColumn(const ResultTable &table, std::initializer_list<const char *> aliases)
{
    // Alias order outranks column order: with the aliases title, name and the columns name, title
    // the result is 1. The choice holds for the whole table, so a row with an empty title cell
    // does not fall back to its name cell.
    for (const char *alias : aliases) {
        const qsizetype index = table.column(QLatin1String(alias));
        if (index >= 0)
            return index;
    }
    return -1;
}

// Numbers are not converted, and text made only of spaces counts as present because nothing is
// trimmed.
std::optional<QString> nonEmptyText(const QJsonValue &value)
{
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

} // namespace

// All three columns must exist even when the table has no rows, but their order is free. A row is
// skipped when one of the three cells is missing or not text; empty strings pass.
QList<Project> parseProjects(const QJsonObject &result)
{
    const ResultTable table = readResultTable(result, QStringLiteral("unexpected list_projects payload"));
    const qsizetype id = table.column(QStringLiteral("id"));
    const qsizetype name = table.column(QStringLiteral("name"));
    const qsizetype status = table.column(QStringLiteral("status"));
    if (id < 0 || name < 0 || status < 0)
        throw MCPError::malformed(QStringLiteral("missing project columns"));

    QList<Project> projects;
    for (const auto &row : table.rows) {
        const QJsonValue idCell = cell(row, id), nameCell = cell(row, name), statusCell = cell(row, status);
        if (!idCell.isString() || !nameCell.isString() || !statusCell.isString())
            continue;
        // The id must stay as sent, because it is the project's identity; the name is text for
        // display.
        projects.append(Project{idCell.toString(), withoutBidiControls(nameCell.toString()), statusCell.toString()});
    }
    return projects;
}

// Only the two brand columns are required. Without a sentiment column, for example, the index is
// -1, the cell undefined and the sentiment empty in each record. The delta fields are not read
// from the table and stay empty here.
QList<BrandMetrics> parseBrandReport(const QJsonObject &result)
{
    const ResultTable table = readResultTable(result, QStringLiteral("unexpected brand_report payload"));
    const qsizetype brandID = table.column(QStringLiteral("brand_id"));
    const qsizetype brandName = table.column(QStringLiteral("brand_name"));
    if (brandID < 0 || brandName < 0)
        throw MCPError::malformed(QStringLiteral("missing brand columns"));
    const qsizetype visibility = table.column(QStringLiteral("visibility"));
    const qsizetype shareOfVoice = table.column(QStringLiteral("share_of_voice"));
    const qsizetype sentiment = table.column(QStringLiteral("sentiment"));
    const qsizetype mentionCount = table.column(QStringLiteral("mention_count"));

    QList<BrandMetrics> brands;
    for (const auto &row : table.rows) {
        const QJsonValue idCell = cell(row, brandID), nameCell = cell(row, brandName);
        if (!idCell.isString() || !nameCell.isString())
            continue;
        BrandMetrics brand;
        brand.brandID = idCell.toString();
        brand.brandName = withoutBidiControls(nameCell.toString());
        brand.visibility = coerceDouble(cell(row, visibility));
        brand.shareOfVoice = coerceDouble(cell(row, shareOfVoice));
        brand.sentiment = coerceDouble(cell(row, sentiment));
        brand.mentionCount = coerceCount(cell(row, mentionCount));
        brands.append(brand);
    }
    return brands;
}

// No column is required by name. A table in which no title alias matches gives an empty list,
// since each row then lacks its title.
QList<Action> parseActions(const QJsonObject &result)
{
    const ResultTable table = readResultTable(result, QStringLiteral("unexpected get_actions payload"));
    const qsizetype id = aliasedColumn(table, {"id", "action_id", "recommendation_id"});
    const qsizetype title = aliasedColumn(table, {"title", "name", "recommendation", "headline"});
    const qsizetype summary = aliasedColumn(table, {"summary", "description", "details", "rationale"});
    const qsizetype category = aliasedColumn(table, {"category", "type", "topic"});
    const qsizetype score = aliasedColumn(table, {"opportunity_score", "score", "priority", "impact"});

    QList<Action> actions;
    // Walks by index because the fallback id uses the row's position in the table, skipped rows
    // included. If row 0 has no title and row 1 no id, row 1 becomes "row-1" although it is the
    // first action returned.
    for (qsizetype i = 0; i < table.rows.size(); ++i) {
        const QJsonArray &row = table.rows.at(i);
        const std::optional<QString> titleText = nonEmptyText(cell(row, title));
        if (!titleText)
            continue;
        Action action;
        // A numeric id takes the fallback too, as nonEmptyText accepts only strings. A fallback id
        // follows the position, so it may name a different action in the next result.
        action.id = nonEmptyText(cell(row, id)).value_or(QStringLiteral("row-%1").arg(i));
        action.title = withoutBidiControls(*titleText);
        action.summary = nonEmptyText(cell(row, summary));
        if (action.summary)
            action.summary = withoutBidiControls(*action.summary);
        action.category = nonEmptyText(cell(row, category));
        action.score = coerceDouble(cell(row, score));
        actions.append(action);
    }
    return actions;
}

std::optional<MCPTool> parseTool(const QJsonObject &element)
{
    const QJsonValue name = element.value(QLatin1String("name"));
    if (!name.isString())
        return std::nullopt;
    MCPTool tool;
    tool.name = name.toString();
    // An empty title is kept as present, unlike the texts of an action. A missing description
    // becomes an empty string.
    const QJsonValue title = element.value(QLatin1String("title"));
    if (title.isString())
        tool.title = title.toString();
    tool.description = element.value(QLatin1String("description")).toString();
    const QJsonValue annotations = element.value(QLatin1String("annotations"));
    // Only the JSON literal true marks the tool read-only; a missing hint, the number 1 or the
    // string "true" leaves it false.
    tool.readOnly =
        annotations.isObject() && annotations.toObject().value(QLatin1String("readOnlyHint")) == QJsonValue(true);
    return tool;
}

} // namespace vantorel
