#pragma once

#include <QString>

#include <cstdint>
#include <string>

// How the window words counts and amounts in its own (Russian) texts.
namespace quill::ui {

// The Russian noun form for `count`: `one` for 1, 21, 101 ("участок"), `few`
// for 2-4, 22-24 ("участка"), `many` for 0, 5-20, 25-30, 111 ("участков").
QString pluralForm(std::int64_t count, const QString& one, const QString& few, const QString& many);

// `count` and its noun: "1 участок", "22 участка", "111 участков".
QString counted(std::int64_t count, const QString& one, const QString& few, const QString& many);

// An amount of bytes: "412 байт", "6995 кб", "7163045 байт (около 6995 кб)".
QString amountText(std::int64_t bytes);

// A file name as the window shows it, on one line: each control character
// (a newline in a name would make one member look like two) as its visible
// picture, "a␊b.img".
QString shownName(const QString& name);

// The same, cut in the middle to at most `limit` characters when longer, so
// that its end, which tells members apart (disk-07.img), stays visible.
inline constexpr int ShownNameLimit = 72;
QString shortName(const QString& name, int limit = ShownNameLimit);
QString shortName(const std::string& name, int limit = ShownNameLimit);

} // namespace quill::ui
