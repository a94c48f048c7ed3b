#include "ui/Wording.h"

namespace quill::ui {

QString pluralForm(std::int64_t count, const QString& one, const QString& few, const QString& many)
{
    const std::int64_t n = count < 0 ? -count : count;
    const std::int64_t lastTwo = n % 100;
    const std::int64_t last = n % 10;
    if (lastTwo >= 11 && lastTwo <= 14)
        return many;
    if (last == 1)
        return one;
    if (last >= 2 && last <= 4)
        return few;
    return many;
}

QString counted(std::int64_t count, const QString& one, const QString& few, const QString& many)
{
    return QString::number(count) + QLatin1Char(' ') + pluralForm(count, one, few, many);
}

QString amountText(std::int64_t bytes)
{
    const QString exact =
        counted(bytes, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"));
    if (bytes < 1024)
        return exact;
    if (bytes % 1024 == 0)
        return QStringLiteral("%1 кб").arg(bytes / 1024);
    return QStringLiteral("%1 (около %2 кб)").arg(exact).arg((bytes + 512) / 1024);
}

} // namespace quill::ui
