/*
 * Turns counts, byte amounts and file names into text for the window. Amounts are built on the
 * counted noun, which in turn picks its form from the number's last digits. Names first have
 * control characters and line breaks replaced, and only then are measured and cut.
 */
#include "ui/Wording.h"

namespace quill::ui {

QString pluralForm(std::int64_t count, const QString& one, const QString& few, const QString& many)
{
    // The sign is dropped because % keeps it: -1 % 10 is -1, which would match no case below.
    const std::int64_t n = count < 0 ? -count : count;
    const std::int64_t lastTwo = n % 100;
    const std::int64_t last = n % 10;
    // Tested before the last digit, since 12 and 112 end in 2 yet take `many`.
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
    // Adding 512 rounds to the nearest unit: 1536 gives 2048 / 1024 = 2.
    return QStringLiteral("%1 (около %2 кб)").arg(exact).arg((bytes + 512) / 1024);
}

QString shownName(const QString& name)
{
    QString shown;
    shown.reserve(name.size());
    for (const QChar c : name) {
        const char16_t code = c.unicode();
        if (code < 0x20)
            shown += QChar(char16_t(0x2400 + code)); // ␀ ... ␟, ␊ for a newline
        else if (code == 0x7F)
            shown += QChar(char16_t(0x2421)); // ␡
        else if (code == 0x85 || code == 0x2028 || code == 0x2029)
            shown += QChar(char16_t(0x2424)); // ␤: the other line breaks
        else
            shown += c;
    }
    return shown;
}

QString shortName(const QString& name, int limit)
{
    const QString shown = shownName(name);
    if (shown.size() <= limit)
        return shown;
    // A third for where it lies, the rest for its end.
    int head = limit / 3;
    // One place is kept for the ellipsis: a limit of 72 gives 24 + 1 + 47.
    int tail = limit - head - 1;
    // Never half a character outside the Basic Multilingual Plane.
    if (head > 0 && shown.at(head - 1).isHighSurrogate())
        --head;
    // A tail starting on a low surrogate has lost its first half, so it shrinks by one and the
    // result stays within the limit.
    if (tail > 0 && shown.at(shown.size() - tail).isLowSurrogate())
        --tail;
    return shown.left(head) + QChar(char16_t(0x2026)) + shown.right(tail);
}

QString shortName(const std::string& name, int limit)
{
    return shortName(QString::fromStdString(name), limit);
}

} // namespace quill::ui
