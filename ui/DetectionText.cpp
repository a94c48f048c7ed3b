/*
 * Puts the English sentences about how a set of disk images fits together into Russian for the
 * window, and leaves in English what it has no wording for. One line is tried against an ordered
 * table of anchored patterns, where a matching pattern's function gives the Russian text or
 * declines and lets later patterns try. A string of several reasons is first cut at its outer
 * semicolons, and the longest run of pieces with a translation is taken first. The word lists and
 * the table are built on first use and then only read. If the English wording changes, its pattern
 * must change too, or the line falls back to English.
 */
#include "ui/DetectionText.h"

#include "ui/Wording.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace quill::ui {

namespace {

using Captures = QStringList; // [0] the whole match, then each group

// The structures the detection names, as the window names them.
const QHash<QString, QString>& structureNames()
{
    // The keys must equal, letter for letter, the words that stand before " at offset N of name".
    // The up-case table key ends in "checksum matches" because in that sentence those words come
    // before the place, so its Russian value has to say by itself that the checksum is right.
    static const QHash<QString, QString> names{
        {"NTFS boot sector", "загрузочный сектор NTFS"},
        {"ext superblock", "суперблок ext"},
        {"GPT header", "заголовок GPT"},
        {"backup GPT header", "резервный заголовок GPT"},
        {"GPT partition entries", "записи разделов GPT"},
        {"MBR partition table", "таблица разделов MBR"},
        {"F2FS superblock", "суперблок F2FS"},
        {"F2FS superblock copy", "копия суперблока F2FS"},
        {"F2FS checkpoint", "контрольная точка F2FS"},
        {"LUKS header", "заголовок LUKS"},
        {"squashfs superblock", "суперблок squashfs"},
        {"exFAT boot sector", "загрузочный сектор exFAT"},
        {"exFAT up-case table checksum matches", "верная контрольная сумма таблицы прописных "
                                                 "букв exFAT"},
        {"FAT boot sector", "загрузочный сектор FAT"},
        {"FAT32 boot sector", "загрузочный сектор FAT32"},
        {"btrfs superblock", "суперблок btrfs"},
        {"btrfs superblock copy", "копия суперблока btrfs"},
        {"XFS superblock", "суперблок XFS"},
        {"ISO 9660 primary volume descriptor", "первичный дескриптор тома ISO 9660"},
    };
    // Callers call this once for find() and again for end() and compare the two iterators. That
    // works because both calls return the same static hash; returning a copy would break the
    // comparison.
    return names;
}

// What the checks of files found them by.
const QHash<QString, QString>& fileFinders()
{
    // The keys are the words between "where" and "put them" in the file checks. The values stand
    // as the subject of "помещают" in the Russian sentences, so a new entry has to be a nominative
    // plural.
    static const QHash<QString, QString> finders{
        {"their records' runs", "отрезки их записей MFT"},
        {"their XFS inodes' extents", "экстенты их inode XFS"},
        {"their F2FS inodes", "их inode F2FS"},
        {"their directory entries", "их записи каталогов exFAT"},
        {"their directory records", "записи их каталогов ISO 9660"},
        {"their ext inodes' extents", "экстенты их inode ext"},
        {"their FAT directory entries and cluster chains",
         "их записи в каталогах FAT и цепочки кластеров"},
    };
    return finders;
}

// Runs of numbered structures, as the detection counts them.
const QHash<QString, QString>& runNames()
{
    // The keys repeat the three alternatives in the pattern of the rule for continued runs. A kind
    // added only to that pattern would come out as an empty name, since the lookup there has no
    // fallback.
    static const QHash<QString, QString> names{
        {"MFT records", "записи MFT"},
        {"ext inodes", "inode ext"},
        {"XFS inodes", "inode XFS"},
    };
    return names;
}

// Converts a size as the English lines write it. "64 KiB" becomes amountText(65536), "512 bytes"
// becomes amountText(512), and "4 MiB" becomes "4 мб" without passing through amountText(). Text
// of another shape comes back unchanged.
QString sizeText(const QString& english)
{
    // Anchored at both ends, so a size with other words around it is returned as it came instead
    // of losing those words.
    static const QRegularExpression size(QStringLiteral(R"(^(\d+) (KiB|MiB|bytes)$)"));
    const QRegularExpressionMatch match = size.match(english);
    if (!match.hasMatch())
        return english;
    const qint64 count = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    if (unit == QLatin1String("MiB"))
        return QStringLiteral("%1 мб").arg(count);
    // A count in KiB is turned into bytes first, because both remaining units share this one call
    // and "bytes" needs no scaling.
    return amountText(unit == QLatin1String("KiB") ? count * 1024 : count);
}

// Hands counted() the Russian forms for one, few and many: 1 раз, 2 раза, 5 раз. The first and the
// last are the same word.
QString times(const QString& count)
{
    return counted(count.toLongLong(), QStringLiteral("раз"), QStringLiteral("раза"),
                   QStringLiteral("раз"));
}

// The rules pass image names through here, so that how a name is shown is decided in one place.
QString nameText(const QString& name)
{
    return shortName(name);
}

// "offset 1024 of a.img"
const QString Place = QStringLiteral(R"(offset (\d+) of (.+?))");
QString placeText(const QString& offset, const QString& name)
{
    // The two-argument arg() fills both markers in one pass, so a percent sign and digit inside an
    // image name are not taken for a marker.
    return QStringLiteral("смещение %1 в %2").arg(offset, nameText(name));
}

// The two members belong together: the function reads the groups of the pattern by number. A
// capturing group added in the middle of a pattern shifts the index of those after it, so new
// groups that carry no value should be written as (?:...).
struct Rule {
    QRegularExpression pattern;
    // Null when the match is not one this rule knows (a structure it has no
    // name for).
    std::function<std::optional<QString>(const Captures&)> russian;
};

// Adds the anchors, so a pattern has to describe the whole line. An alternation must stay inside a
// group: with a bare "a|b" the ^ would bind only to a and the $ only to b, and half a line would
// be enough to match.
Rule rule(const QString& pattern, std::function<std::optional<QString>(const Captures&)> russian)
{
    return {QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$')), std::move(russian)};
}

// "N thing": "thing: N", so that no noun has to agree with its number.
Rule counting(const QString& pattern, const QString& russian)
{
    // The count is group 1, so "12 MFT records out of place" gives "записи MFT не на своих местах:
    // 12". The Russian text is captured by value because the rule lives on after the arguments are
    // gone.
    return rule(QStringLiteral(R"((\d+) )") + pattern,
                [russian](const Captures& c) { return russian + QStringLiteral(": ") + c[1]; });
}

// Declared ahead of the table because one rule translates a sentence nested in its own. That call
// runs only when the rule is applied; a call made while the table is being built would enter the
// initialization of the same static again.
std::optional<QString> translated(const QString& line);

// The order of the table matters: translated() walks it from the front and stops at the first rule
// that returns a text. A rule with a broad pattern must either stand late or return nothing for
// matches it does not know.
const std::vector<Rule>& rules()
{
    // Built by a lambda that is called at once, so the vector can be filled step by step and still
    // be const. The patterns are set up on the first call, and later calls reuse them.
    static const std::vector<Rule> table = [] {
        std::vector<Rule> r;
        // Before the structures at a place: it names a place too.
        r.push_back(rule(QStringLiteral(R"(\$MFTMirr at )") + Place +
                             QStringLiteral(" repeats the first MFT records"),
                         [](const Captures& c) {
                             // Place brings two groups of its own, the offset and then the name.
                             // Nothing is captured before it here, so they are 1 and 2; in other
                             // rules they move up by the number of groups written ahead of Place.
                             return QStringLiteral("$MFTMirr (%1) повторяет первые записи MFT")
                                 .arg(placeText(c[1], c[2]));
                         }));
        // Structures found where the layout puts them.
        r.push_back(rule(QStringLiteral(R"((.+?) at )") + Place +
                             QStringLiteral(R"((, checksums? match(?:es)?)?)"),
                         [](const Captures& c) -> std::optional<QString> {
                             // The pattern takes any words before " at offset", so the hash
                             // decides whether this rule applies. "squashfs inode table: a
                             // metadata block header out of place at offset 96 of a.img" also
                             // matches, finds no such structure, and must return nothing so that
                             // its own rule further down gets its turn.
                             const auto name = structureNames().find(c[1]);
                             if (name == structureNames().end())
                                 return std::nullopt;
                             QString text = *name + QStringLiteral(": ") + placeText(c[2], c[3]);
                             // For "GPT header at offset 512 of a.img, checksum matches" the lazy
                             // name group stops at "a.img" and group 4 holds ", checksum matches".
                             // With a greedy name the ending would be swallowed as part of the
                             // file name and this group would stay empty.
                             if (!c[4].isEmpty())
                                 text += c[4].contains(QLatin1String("checksums"))
                                             ? QStringLiteral(", контрольные суммы верны")
                                             : QStringLiteral(", контрольная сумма верна");
                             // Without a checksum ending the text stops after the place and claims
                             // nothing about checksums.
                             return text;
                         }));
        r.push_back(rule(QStringLiteral("exFAT boot region checksum matches"), [](const Captures&) {
            return QStringLiteral("верная контрольная сумма загрузочной области exFAT");
        }));
        r.push_back(
            rule(QStringLiteral(R"((\d+) MFT records each carry their own number, from )") + Place,
                 [](const Captures& c) {
                     // The markers are numbered by argument and not by group: the place goes in
                     // first as %1 and the count, group 1, comes last as %2. That puts the number
                     // at the end, where no noun has to agree with it.
                     return QStringLiteral("записи MFT, каждая со своим номером (первая: "
                                           "%1): %2")
                         .arg(placeText(c[2], c[3]), c[1]);
                 }));
        // Seven groups: the kind, then a range and an image for each of up to three legs. A range
        // may be one number or two, as in "MFT records 0-63 on a.img continue with 64-127 on
        // b.img, then 128 on c.img".
        r.push_back(rule(QStringLiteral(R"((MFT records|ext inodes|XFS inodes) (\d+(?:-\d+)?) on )"
                                        R"((.+?) continue with (\d+(?:-\d+)?) on (.+?))"
                                        R"((?:, then (\d+(?:-\d+)?) on (.+))?)"),
                         [](const Captures& c) {
                             // The second image name is matched lazily. If it were greedy it would
                             // take ", then 128 on c.img" into the name, and the third leg would
                             // be lost.
                             QString text = QStringLiteral("%1 с номерами %2 в %3 продолжаются "
                                                           "номерами %4 в %5")
                                                .arg(runNames().value(c[1]), c[2], nameText(c[3]),
                                                     c[4], nameText(c[5]));
                             // Groups 6 and 7 take part together or not at all, so testing the
                             // range is enough to know that the third image is there.
                             if (!c[6].isEmpty())
                                 text +=
                                     QStringLiteral(", затем %1 в %2").arg(c[6], nameText(c[7]));
                             return text;
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) of (\d+) ext group descriptors match their )"
                                        R"(checksums)"),
                         [](const Captures& c) {
                             // Both numbers are kept, so "31 of 32" reads "31 из 32" after the
                             // colon.
                             return QStringLiteral("дескрипторы групп ext с верной контрольной "
                                                   "суммой: %1 из %2")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"(ext backup superblocks of groups (.+) in place, each )"
                                        R"(naming its group)"),
                         [](const Captures& c) {
                             // The list of groups is copied as it stands; only the words around it
                             // are translated.
                             return QStringLiteral("резервные суперблоки ext групп %1 на своих "
                                                   "местах, каждый называет свою группу")
                                 .arg(c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the two FAT copies agree over (\d+) sectors in use, )"
                                        R"(from )") +
                             Place + QStringLiteral(" and ") + Place,
                         [](const Captures& c) {
                             // Two uses of Place follow the sector count, so the groups are 1 for
                             // the count, 2 and 3 for the first copy, 4 and 5 for the second. The
                             // first name ends where " and offset" begins.
                             return QStringLiteral("две копии FAT совпадают на занятых секторах "
                                                   "(%1 и %2): %3")
                                 .arg(placeText(c[2], c[3]), placeText(c[4], c[5]), c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the two FAT copies differ in (\d+) sectors)"),
                         [](const Captures& c) {
                             return QStringLiteral("секторы, в которых две копии FAT "
                                                   "расходятся: %1")
                                 .arg(c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"(squashfs (\w+) table: a metadata block header out of )"
                                        R"(place at )") +
                             Place,
                         [](const Captures& c) {
                             // Only the inode and directory tables have a Russian word here.
                             // Another table name is put in unchanged, so the sentence is still
                             // translated with that one word left in English.
                             return QStringLiteral("таблица %1 squashfs: заголовок блока "
                                                   "метаданных не на своём месте, %2")
                                 .arg(c[1] == QLatin1String("inode") ? QStringLiteral("inode")
                                      : c[1] == QLatin1String("directory")
                                          ? QStringLiteral("каталогов")
                                          : c[1],
                                      placeText(c[2], c[3]));
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) gzip files (inflate whole|do not inflate) where )"
                                        R"((.+) put them)"),
                         [](const Captures& c) -> std::optional<QString> {
                             // A finder that is not in the list makes the rule decline, and the
                             // line stays English unless a later rule knows it. This keeps a
                             // half-translated sentence off the screen.
                             const auto finder = fileFinders().find(c[3]);
                             if (finder == fileFinders().end())
                                 return std::nullopt;
                             // Group 2 is one of two fixed phrases, so comparing it with the first
                             // settles the choice. The finder is the subject of the clause and the
                             // count, group 1, goes to the end: "3 gzip files inflate whole where
                             // their F2FS inodes put them" ends in "помещают их inode F2FS: 3".
                             return QStringLiteral("файлы gzip, %1 там, куда их помещают %2: %3")
                                 .arg(c[2] == QLatin1String("inflate whole")
                                          ? QStringLiteral("целиком распаковывающиеся")
                                          : QStringLiteral("не распаковывающиеся"),
                                      *finder, c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) PNG files (hold every chunk under its CRC|are )"
                                        R"(broken) where (.+) put them)"),
                         [](const Captures& c) -> std::optional<QString> {
                             const auto finder = fileFinders().find(c[3]);
                             if (finder == fileFinders().end())
                                 return std::nullopt;
                             // Here the bad outcome is the one tested for, so the other branch
                             // stands for files whose chunks match their CRC. Reordering the
                             // alternatives in the pattern does no harm, but rewording "are
                             // broken" without changing this comparison would report broken files
                             // as good.
                             return QStringLiteral("файлы PNG, %1 там, куда их помещают %2: %3")
                                 .arg(c[2] == QLatin1String("are broken")
                                          ? QStringLiteral("повреждённые")
                                          : QStringLiteral("каждый блок которых сходится со "
                                                           "своей CRC"),
                                      *finder, c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) ELF files hold their section headers where )"
                                        R"(their headers and (.+) put them)"),
                         [](const Captures& c) -> std::optional<QString> {
                             // The finder is group 2 here, not 3 as in the gzip and PNG rules,
                             // because good and broken ELF files have separate rules and no group
                             // for the outcome.
                             const auto finder = fileFinders().find(c[2]);
                             if (finder == fileFinders().end())
                                 return std::nullopt;
                             // The pattern already spells out "their headers and", so the finder
                             // group holds only what follows, for example "their ext inodes'
                             // extents", and can be looked up in the same list.
                             return QStringLiteral("файлы ELF с таблицей заголовков секций там, "
                                                   "куда её помещают их заголовки и %1: %2")
                                 .arg(*finder, c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) ELF files' section headers are broken where )"
                                        R"((.+) put them)"),
                         [](const Captures& c) -> std::optional<QString> {
                             // Uses the same list and the same way of declining as the other file
                             // checks, so a new finder added to fileFinders() reaches all four of
                             // these rules at once.
                             const auto finder = fileFinders().find(c[2]);
                             if (finder == fileFinders().end())
                                 return std::nullopt;
                             return QStringLiteral("файлы ELF с повреждёнными заголовками секций "
                                                   "там, куда их помещают %1: %2")
                                 .arg(*finder, c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) exFAT directory entry sets in (\d+) directories )"
                                        R"(match their checksums where their directory's )"
                                        R"(clusters put them)"),
                         [](const Captures& c) {
                             // Carries two counts, which counting() cannot do. "40 exFAT directory
                             // entry sets in 6 directories ..." ends in "40 (каталогов: 6)".
                             return QStringLiteral("наборы записей каталогов exFAT с верной "
                                                   "контрольной суммой там, куда их помещают "
                                                   "кластеры каталогов: %1 (каталогов: %2)")
                                 .arg(c[1], c[2]);
                         }));
        // The left column holds regular expressions, not plain text, so a literal dot or
        // parenthesis needs a backslash, as in "\\." here. Leave out the number: counting() adds
        // it in front. The array's name also hides the function counted() for the rest of this
        // lambda, so a plural form needed below has to go through times().
        const std::pair<const char*, const char*> counted[] = {
            {"directory index blocks name their own VCN and their directory where the "
             "directories' records put them",
             "блоки индексов каталогов NTFS там, куда их помещают записи каталогов, каждый со "
             "своим VCN и своим каталогом"},
            {"directory index blocks are not where the directories' records put them",
             "блоки индексов каталогов NTFS не там, куда их помещают записи каталогов"},
            {"MFT records out of place", "записи MFT не на своих местах"},
            {"ext inodes match checksums over their own numbers",
             "inode ext с верной контрольной суммой по своему номеру"},
            {"ext inodes fail their checksums", "inode ext с неверной контрольной суммой"},
            {"ext directory blocks match checksums over their directory's inode number",
             "блоки каталогов ext с верной контрольной суммой по номеру inode своего каталога"},
            {"ext directory blocks fail their checksums",
             "блоки каталогов ext с неверной контрольной суммой"},
            {"ext directories begin where their inodes say, each with \"\\.\" naming its own "
             "inode",
             "каталоги ext там, где указывают их inode, каждый с «.», называющим свой inode"},
            {"ext directories lack \"\\.\" naming their inode where their inodes put their first "
             "block",
             "каталоги ext без «.» со своим inode там, куда их inode помещают первый блок"},
            {"F2FS node blocks where the node table puts them, each naming its node",
             "блоки узлов F2FS там, куда их помещает таблица узлов, каждый называет свой узел"},
            {"F2FS node blocks do not name the node the table gives them",
             "блоки узлов F2FS, не называющие узел, который им даёт таблица"},
            {"squashfs metadata blocks follow one another up to the next table, each inflating "
             "under its checksum",
             "блоки метаданных squashfs, идущие друг за другом до следующей таблицы, каждый "
             "распаковывается с верной контрольной суммой"},
            {"squashfs data blocks where the inodes put them, each inflating under its checksum",
             "блоки данных squashfs там, куда их помещают inode, каждый распаковывается с "
             "верной контрольной суммой"},
            {"squashfs data blocks do not inflate where the inodes put them",
             "блоки данных squashfs, не распаковывающиеся там, куда их помещают inode"},
            {"exFAT directory entry sets of the root match their checksums",
             "наборы записей корневого каталога exFAT с верной контрольной суммой"},
            {"files end where their F2FS inodes say, zeros after their last byte",
             "файлы, кончающиеся там, где указывают их inode F2FS, с нулями после последнего "
             "байта"},
            {"files' last blocks hold data past the end their F2FS inodes give",
             "файлы, в последнем блоке которых есть данные дальше конца, указанного их inode "
             "F2FS"},
            {"exFAT directory entry sets do not match their checksums",
             "наборы записей каталогов exFAT с неверной контрольной суммой"},
            {"exFAT directories do not read whole where their parent points",
             "каталоги exFAT, не читающиеся целиком там, куда указывает родительский каталог"},
            {"FAT directories begin with \"\\.\" naming their own cluster",
             "каталоги FAT, начинающиеся с «.», называющим свой кластер"},
            {"FAT directories not where their parent points",
             "каталоги FAT не там, куда указывает родительский каталог"},
            {"btrfs tree blocks found where their recorded address puts them",
             "блоки деревьев btrfs там, куда их помещает записанный в них адрес"},
            {"XFS allocation group headers in place, each naming its group",
             "заголовки групп размещения XFS на своих местах, каждый называет свою группу"},
            {"XFS log records in place, each naming its own place in the log under its checksum",
             "записи журнала XFS на своих местах, каждая называет своё место в журнале, "
             "контрольная сумма верна"},
            {"XFS log records are not where they name or fail their checksum",
             "записи журнала XFS не там, где называют, или с неверной контрольной суммой"},
            {"XFS inode btree blocks in place, each recording its address",
             "блоки B-дерева inode XFS на своих местах, каждый записывает свой адрес"},
            {"XFS inodes in place, each naming its own number",
             "inode XFS на своих местах, каждый называет свой номер"},
            {"XFS inodes are not where the inode btree puts them",
             "inode XFS не там, куда их помещает B-дерево inode"},
            {"ISO 9660 path tables agree with their copy in the other byte order",
             "таблицы путей ISO 9660, совпадающие со своей копией в другом порядке байтов"},
            {"ISO 9660 directories where the path table puts them, each naming its own extent",
             "каталоги ISO 9660 там, куда их помещает таблица путей, каждый называет свой "
             "экстент"},
            {"gzip files where their directory records put them, each inflating under its "
             "checksum",
             "файлы gzip там, куда их помещают записи каталогов, каждый распаковывается с "
             "верной контрольной суммой"},
            {"gzip files do not inflate where their directory records put them",
             "файлы gzip, не распаковывающиеся там, куда их помещают записи каталогов"},
        };
        // The array lives only while the table is built. Both columns are converted to QString
        // here and the rules keep their own copies, so nothing points back into it.
        for (const auto& [english, russian] : counted)
            r.push_back(counting(QString::fromUtf8(english), QString::fromUtf8(russian)));

        // What the decision rests on.
        r.push_back(rule(QStringLiteral(R"(block size (\d+ (?:KiB|MiB|bytes)): at (\d+) block )"
                                        R"(ends the data continues on the next image in this )"
                                        R"(order, at (\d+) on the same image, at (\d+) on another )"
                                        R"(\(sampled (\d+ (?:KiB|MiB|bytes)) of each image from )"
                                        R"(offset (\d+)\))"),
                         [](const Captures& c) {
                             // The groups are the block size, the three tallies (next image, same
                             // image, another image), the sampled size and the start offset. With
                             // "64 KiB", "900", "3", "2", "16 MiB" and "0" the sizes go through
                             // sizeText() and the tallies through times(), while the offset stays
                             // a bare number.
                             return QStringLiteral("размер блока %1: на концах блоков данные "
                                                   "продолжаются на следующем образе в этом "
                                                   "порядке %2, на том же образе %3, на "
                                                   "другом %4 (просмотрено %5 каждого образа "
                                                   "со смещения %6)")
                                 .arg(sizeText(c[1]), times(c[2]), times(c[3]), times(c[4]),
                                      sizeText(c[5]), c[6]);
                         }));
        r.push_back(rule(QStringLiteral(R"(checked structures lie whole across (\d+) block )"
                                        R"(boundaries)"),
                         [](const Captures& c) {
                             // The Russian turns the sentence into a noun phrase with the count
                             // after a colon, for the same reason as counting(), which cannot be
                             // used because the number stands in the middle of the English.
                             return QStringLiteral("проверенные структуры, целыми пересекающие "
                                                   "границы блоков: %1")
                                 .arg(c[1]);
                         }));
        r.push_back(rule(QStringLiteral("every image holds structures that check out where this "
                                        "layout puts them"),
                         [](const Captures&) {
                             return QStringLiteral("на каждом образе есть структуры, которые "
                                                   "сходятся там, куда их помещает эта раскладка");
                         }));
        r.push_back(rule(QStringLiteral("against it: (.+)"),
                         [](const Captures& c) -> std::optional<QString> {
                             // What follows "against it: " is a full evidence line of its own, so
                             // it goes through the whole table again. An objection such as
                             // "against it: 2 MFT records out of place" needs no rule of its own.
                             const std::optional<QString> problem = translated(c[1]);
                             // Without a Russian text for the inner sentence the whole line is
                             // declined; otherwise a Russian opening would be followed by an
                             // English remainder.
                             if (!problem)
                                 return std::nullopt;
                             return QStringLiteral("против неё: ") + *problem;
                         }));
        r.push_back(rule(QStringLiteral(R"(parity: the XOR over all images is zero on (\d+) of )"
                                        R"((\d+) sectors with data)"),
                         [](const Captures& c) {
                             // Counts zero-XOR sectors against sectors with data, in the order of
                             // the English line.
                             return QStringLiteral("чётность: XOR всех образов равен нулю на %1 "
                                                   "из %2 секторов с данными")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"((.+) looks stale \(parity holds on (\d+) of (\d+) rows )"
                                        R"(with data, not on all\): with it rebuilt from parity, )"
                                        R"((\d+) checked structures are in place and (\d+) out of )"
                                        R"(place; with it as read, (\d+) and (\d+))"),
                         [](const Captures& c) {
                             // Groups 4 and 5 are the structures in and out of place with the
                             // image rebuilt, groups 6 and 7 the same pair with the image read as
                             // it is. Swapping the pairs would turn the argument around, so keep
                             // them in this order.
                             return QStringLiteral("%1, похоже, устарел (чётность сходится на %2 "
                                                   "из %3 строк с данными, не на всех): если "
                                                   "восстановить его по чётности, проверенных "
                                                   "структур на своих местах %4, не на своих %5; "
                                                   "если читать как есть — %6 и %7")
                                 .arg(nameText(c[1]), c[2], c[3], c[4], c[5], c[6], c[7]);
                         }));
        r.push_back(rule(QStringLiteral(R"(md superblock (\S+) at offset (\d+) of (.+): role )"
                                        R"((\d+), chunk (\d+ (?:KiB|MiB|bytes)), data offset )"
                                        R"((\d+))"),
                         [](const Captures& c) {
                             // Group 1 is the token after "md superblock" and is copied as it
                             // stands. The chunk is the only size with a unit here; both offsets
                             // are plain digits and are not converted.
                             return QStringLiteral("суперблок md %1: смещение %2 в %3, роль %4, "
                                                   "блок %5, начало данных %6")
                                 .arg(c[1], c[2], nameText(c[3]), c[4], sizeText(c[5]), c[6]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the same bytes on (.+) and (.+) \((\d+) of (\d+) )"
                                        R"(sectors with data equal\))"),
                         [](const Captures& c) {
                             // The first name is greedy, so the split falls at the last " and "
                             // before the parenthesis.
                             return QStringLiteral("одинаковые байты в %1 и %2 (совпадают %3 из "
                                                   "%4 секторов с данными)")
                                 .arg(nameText(c[1]), nameText(c[2]), c[3], c[4]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) of (\d+) blocks holding data are on the images )"
                                        R"(again (\d+) bytes further on, on the next image in )"
                                        R"(the order \(those of (.+) on (.+)\))"),
                         [](const Captures& c) {
                             // The names inside the parentheses are groups 4 and 5, after the two
                             // block counts and the distance. The distance is shown in bytes, just
                             // as the English gives it.
                             return QStringLiteral("%1 из %2 блоков с данными есть в образах ещё "
                                                   "раз, на %3 байт дальше, в следующем по "
                                                   "порядку образе (блоки %4 — в %5)")
                                 .arg(c[1], c[2], c[3], nameText(c[4]), nameText(c[5]));
                         }));
        r.push_back(rule(QStringLiteral(R"(md's RAID-0 zone layout (\S+) puts (\d+) checked )"
                                        R"(structures in place against (\d+) read as one stripe )"
                                        R"(set, whose rows end with the shortest image \(the )"
                                        R"(longer images hold data past it\))"),
                         [](const Captures& c) {
                             // The two counts are compared with each other: group 2 is what the
                             // zone layout puts in place, group 3 what reading the images as one
                             // stripe set does.
                             return QStringLiteral("раскладка зон RAID-0 md %1 ставит на свои "
                                                   "места проверенных структур: %2, против %3 "
                                                   "при чтении одним массивом с чередованием, "
                                                   "чьи ряды кончаются с самым коротким образом "
                                                   "(в более длинных есть данные дальше)")
                                 .arg(c[1], c[2], c[3]);
                         }));

        // Why nothing was decided.
        const std::pair<const char*, const char*> fixed[] = {
            {"no partition table or file system parses at the start of any candidate",
             "ни у одного варианта в начале не читается ни таблица разделов, ни файловая "
             "система"},
            {"the images are too short to measure", "образы слишком коротки для измерений"},
            {"a member can be missing only from a parity array of three members or more",
             "образ может отсутствовать только в массиве с чётностью из трёх образов и более"},
            {"the md superblocks disagree on the chunk size or data offset",
             "суперблоки md расходятся в размере блока или начале данных"},
            {"the md superblocks describe a mirror \\(RAID-1\\): the images are copies of one "
             "volume, either one is the volume, there is nothing to join",
             "суперблоки md описывают зеркало (RAID-1): образы — копии одного тома, любой из "
             "них и есть том, объединять нечего"},
            {"the md superblocks do not give every image a place of its own",
             "суперблоки md не дают каждому образу своего места"},
            {"the images are copies of one volume \\(a mirror\\): either one is the volume, "
             "there is nothing to join",
             "образы — копии одного тома (зеркало): любой из них и есть том, объединять нечего"},
            {"no striped array has two members alike \\(the same image given twice, or a copy "
             "of one\\)",
             "в массиве с чередованием не бывает двух одинаковых образов (один образ указан "
             "дважды или это копия другого)"},
        };
        // These sentences hold no values, so each rule ignores its captures and returns a fixed
        // text. The English is still a regular expression, which is why its parentheses are
        // escaped; unescaped they would form a group and stop matching the real ones.
        for (const auto& [english, russian] : fixed) {
            // Converted once per entry and copied into the rule, since the rule outlives this pass
            // of the loop.
            const QString text = QString::fromUtf8(russian);
            r.push_back(rule(QString::fromUtf8(english), [text](const Captures&) { return text; }));
        }
        r.push_back(rule(QStringLiteral(R"(md's RAID-0 zone layouts (\S+) and (\S+) both put )"
                                        R"(the structures past the shortest image in place, and )"
                                        R"(place the blocks there differently)"),
                         [](const Captures& c) {
                             // Both layout names are copied unchanged; \S+ keeps each to a single
                             // word.
                             return QStringLiteral("раскладки зон RAID-0 md %1 и %2 обе ставят на "
                                                   "места структуры за концом самого короткого "
                                                   "образа, а блоки там размещают по-разному")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the images hold every block (\d+) times, each copy )"
                                        R"(further on the next image: md's RAID-10 with (\d+) far )"
                                        R"(copies \(--level 10 --layout f(\d+)\), which read as a )"
                                        R"(stripe set gives the volume followed by its copy)"),
                         [](const Captures& c) {
                             // The number of far copies is captured twice, once from the words and
                             // once from the f in the layout option, and each is put back where it
                             // stood.
                             return QStringLiteral("каждый блок есть в образах %1 раза, каждая "
                                                   "копия дальше в следующем образе: RAID-10 md с "
                                                   "%2 дальними копиями (--level 10 --layout f%3); "
                                                   "прочитанные как массив с чередованием, они дали "
                                                   "бы том, а за ним его копию")
                                 .arg(c[1], c[2], c[3]);
                         }));
        r.push_back(rule(QStringLiteral(R"((\d+) structures are out of place against (\d+) in )"
                                        R"(place)"),
                         [](const Captures& c) {
                             return QStringLiteral("структур не на своих местах %1, на своих — %2")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"(nothing shows that the data continues from (.+))"),
                         [](const Captures& c) {
                             // The group is a list of links such as "a.img -> b.img, b.img ->
                             // c.img". It is taken apart so that each name can go through
                             // nameText() by itself.
                             QStringList links;
                             // For "a.img -> b.img" the first section gives "a.img" and the
                             // second, from field 1 to the end, gives "b.img". Each pair is joined
                             // with an arrow again and the pairs with commas.
                             for (const QString& link : c[1].split(QStringLiteral(", ")))
                                 links << QStringList{nameText(link.section(" -> ", 0, 0)),
                                                      nameText(link.section(" -> ", 1))}
                                              .join(QStringLiteral(" → "));
                             return QStringLiteral("ничто не показывает, что данные "
                                                   "продолжаются с %1")
                                 .arg(links.join(QStringLiteral(", ")));
                         }));
        r.push_back(rule(QStringLiteral(R"(nothing in the volume after its (.+) could be checked )"
                                        R"(across a block boundary or on every image; the )"
                                        R"(continuity of the data alone does not fix the block )"
                                        R"(size)"),
                         [](const Captures& c) {
                             // This sentence has a "; " of its own outside parentheses, so
                             // reasonParts() cuts it in two. The rule can match only because
                             // reasonTexts() joins neighbouring parts again before it looks them
                             // up. A structure with no Russian name keeps its English one here,
                             // where the rule for structures at a place would decline.
                             return QStringLiteral("в томе после первой структуры (%1) ничего не "
                                                   "удалось "
                                                   "проверить ни через границу блока, ни на "
                                                   "каждом образе; одна непрерывность данных "
                                                   "размер блока не определяет")
                                 .arg(structureNames().value(c[1], c[1]));
                         }));
        r.push_back(rule(QStringLiteral(R"(too little evidence for the block size \((-?\d+) net )"
                                        R"(votes, (\d+) boundaries crossed by checked )"
                                        R"(structures\))"),
                         [](const Captures& c) {
                             // The net votes may be below zero, so the pattern allows a minus sign
                             // there and not for the boundaries, which are a count.
                             return QStringLiteral("слишком мало оснований для размера блока "
                                                   "(итог голосов %1, границ, пересечённых "
                                                   "проверенными структурами, %2)")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the best layout scores (-?\d+), too close to the next)"
                                        R"(( that nothing contradicts)? \((-?\d+)\))"),
                         [](const Captures& c) {
                             // Group 2 is the optional " that nothing contradicts" and only
                             // chooses a clause. The score of the next layout is group 3 either
                             // way: "the best layout scores 12, too close to the next (11)" gives
                             // 12, an empty clause and 11.
                             return QStringLiteral("у лучшей раскладки %1 баллов — слишком близко "
                                                   "к следующей%2 (%3)")
                                 .arg(c[1],
                                      c[2].isEmpty() ? QString()
                                                     : QStringLiteral(", которой ничто не "
                                                                      "противоречит"),
                                      c[3]);
                         }));
        r.push_back(rule(QStringLiteral(R"(no partition table, boot sector or file-system )"
                                        R"(superblock in the first (\d+ (?:KiB|MiB|bytes)) of any )"
                                        R"(image: the start of the volume is unknown)"),
                         [](const Captures& c) {
                             // The size is the only value in the sentence and goes through
                             // sizeText(), so "1 MiB" reads "1 мб".
                             return QStringLiteral("ни в одном образе в первых %1 нет ни таблицы "
                                                   "разделов, ни загрузочного сектора, ни "
                                                   "суперблока файловой системы: начало тома "
                                                   "неизвестно")
                                 .arg(sizeText(c[1]));
                         }));
        r.push_back(rule(QStringLiteral(R"(parity holds on (\d+) of (\d+) rows with data, not on )"
                                        R"(all: a member may be stale or damaged)"
                                        R"((, and no member rebuilt from the others makes the )"
                                        R"(checked structures clearly more consistent \((.+)\))?)"),
                         [](const Captures& c) {
                             // This first half stands by itself. Group 3 is the whole optional
                             // ending and group 4 the list inside its parentheses.
                             QString text = QStringLiteral("чётность сходится на %1 из %2 строк с "
                                                           "данными, не на всех: один из образов "
                                                           "может быть устаревшим или повреждённым")
                                                .arg(c[1], c[2]);
                             // Without the ending there is no list to translate. The test is on
                             // group 3, as group 4 is only a part of it.
                             if (c[3].isEmpty())
                                 return text;
                             // Matches one item of the list, "14 in place and 1 out of place with
                             // b.img rebuilt". Group 4, the name, stays empty for an item that
                             // ends in "as read".
                             static const QRegularExpression count(
                                 QStringLiteral(R"(^(\d+) in place and (\d+) out of place )"
                                                R"((as read|with (.+) rebuilt)$)"));
                             QStringList counts;
                             // The items are separated by "; " too, but they stand inside
                             // parentheses, where reasonParts() does not cut, so the list arrives
                             // here whole.
                             for (const QString& part : c[4].split(QStringLiteral("; "))) {
                                 const QRegularExpressionMatch m = count.match(part);
                                 // An item of another shape is kept in English instead of dropped,
                                 // so no figure disappears from the list.
                                 if (!m.hasMatch()) {
                                     counts << part;
                                     continue;
                                 }
                                 // "12 in place and 3 out of place as read" becomes "12 на своих
                                 // местах и 3 не на своих как есть"; an item with a name says
                                 // which image was rebuilt instead.
                                 counts << QStringLiteral("%1 на своих местах и %2 не на своих %3")
                                               .arg(m.captured(1), m.captured(2),
                                                    m.captured(4).isEmpty()
                                                        ? QStringLiteral("как есть")
                                                        : QStringLiteral("с восстановленным %1")
                                                              .arg(nameText(m.captured(4))));
                             }
                             // arg() belongs to the literal after the plus sign, so only the
                             // ending is searched for markers and the finished first half is left
                             // alone.
                             return text + QStringLiteral(", и ни один образ, восстановленный по "
                                                          "остальным, не делает проверенные "
                                                          "структуры явно согласованнее (%1)")
                                               .arg(counts.join(QStringLiteral("; ")));
                         }));
        r.push_back(rule(QStringLiteral(R"((.+) carries no md superblock, the other images do)"),
                         [](const Captures& c) {
                             // The image name is the only value; the other images are not listed.
                             return QStringLiteral("в %1 нет суперблока md, а в остальных "
                                                   "образах есть")
                                 .arg(nameText(c[1]));
                         }));
        r.push_back(
            rule(QStringLiteral(R"(the md superblock of (.+) gives a chunk of (\d+) bytes, )"
                                R"(not a block size the join takes \(whole sectors up to )"
                                R"(1 GiB\))"),
                 [](const Captures& c) {
                     // The chunk comes as plain digits followed by "bytes", outside the group, so
                     // it goes to amountText() directly; sizeText() would need the unit.
                     return QStringLiteral("суперблок md в %1 даёт блок в %2 — такого "
                                           "размера блока объединение не знает (целые "
                                           "секторы до 1 гб)")
                         .arg(nameText(c[1]), amountText(c[2].toLongLong()));
                 }));
        r.push_back(rule(QStringLiteral(R"(the md superblock of (.+) gives a data offset of (\d+) )"
                                        R"(sectors, (?:at or past the end of the image \((\d+) )"
                                        R"(bytes\)|(where the data would hold the superblock )"
                                        R"(itself)))"),
                         [](const Captures& c) {
                             // The English has one of two endings. Group 3 is the image size from
                             // the first and group 4 the words of the second, so an empty group 4
                             // means the first. In that case the match ends at group 3, and c[4]
                             // can be read only because translated() fills up the list.
                             return QStringLiteral("суперблок md в %1 даёт начало данных в "
                                                   "секторе %2 — %3")
                                 .arg(nameText(c[1]), c[2],
                                      c[4].isEmpty() ? QStringLiteral("в конце образа или за "
                                                                      "ним (%1)")
                                                           .arg(amountText(c[3].toLongLong()))
                                                     : QStringLiteral("там, где в данных "
                                                                      "оказался бы сам "
                                                                      "суперблок"));
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblocks of (.+) and (.+) belong to )"
                                        R"(different arrays)"),
                         [](const Captures& c) {
                             return QStringLiteral("суперблоки md в %1 и %2 относятся к разным "
                                                   "массивам")
                                 .arg(nameText(c[1]), nameText(c[2]));
                         }));
        // A layout in a few words, as the md superblocks and the structures
        // give it.
        const auto layoutWords = [](const QString& order, const QString& chunk,
                                    const QString& offset) {
            // The order is a list of image names separated by spaces. It is split so that each
            // name is passed through nameText(), then joined with spaces again.
            QStringList names;
            for (const QString& name : order.split(QLatin1Char(' ')))
                names << nameText(name);
            // The data offset stays as the digits the English gives, while the chunk carries a
            // unit and is converted.
            return QStringLiteral("порядок %1, блок %2, начало данных %3")
                .arg(names.join(QLatin1Char(' ')), sizeText(chunk), offset);
        };
        // A layout phrase shared by several patterns. It adds three groups wherever it is used:
        // the order, the chunk and the data offset.
        const QString words = QStringLiteral(R"(the order (.+?), chunk (\d+ (?:KiB|MiB|bytes)), )"
                                             R"(data offset (\d+))");
        // Groups 1 to 3 come from the shared phrase; 4 and 5 are the structures out of and in
        // place. They stay empty when the sentence says instead that no volume starts where the
        // volume should start.
        const QString against = QStringLiteral(R"(the md superblocks give )") + words +
                                QStringLiteral(R"(, which puts (?:(\d+) checked structures out )"
                                               R"(of place against (\d+) in place|no volume's )"
                                               R"(start where the volume starts))");
        // Reads groups 1 to 5 only, so it serves both the short sentence and the longer one that
        // begins with the same words. An empty group 4 selects the text about the missing start of
        // the volume. The helper is copied into the lambda because the rules outlive the scope it
        // is declared in.
        const auto againstText = [layoutWords](const Captures& c) {
            return QStringLiteral("суперблоки md дают %1, и тогда %2")
                .arg(layoutWords(c[1], c[2], c[3]),
                     c[4].isEmpty()
                         ? QStringLiteral("там, где начинается том, нет начала тома")
                         : QStringLiteral("проверенных структур не на своих местах %1, на "
                                          "своих — %2")
                               .arg(c[4], c[5]));
        };
        // The pattern uses the layout phrase twice. The first use and the counts take groups 1 to
        // 5, so the layout given by the structures is 6 to 8.
        r.push_back(rule(against + QStringLiteral(": the structures give ") + words +
                             QStringLiteral(R"( \(the array created again in another order\?\))"),
                         [againstText, layoutWords](const Captures& c) {
                             // For the first half the captures are handed on whole, so the order
                             // of groups in the shared pattern must not change without changing
                             // this rule as well.
                             return QStringLiteral("%1, а структуры дают %2 (массив создан "
                                                   "заново в другом порядке?)")
                                 .arg(againstText(c), layoutWords(c[6], c[7], c[8]));
                         }));
        // The same opening without a second layout. The anchors keep the two rules apart: a line
        // that goes on with ": the structures give" does not end where this pattern has to end.
        r.push_back(rule(against, againstText));
        r.push_back(rule(QStringLiteral(R"(the md superblocks give RAID level (-?\d+) with layout )"
                                        R"((\d+), which is not joined here)"),
                         [](const Captures& c) {
                             // The level may carry a minus sign and the layout may not. Both are
                             // shown as bare numbers.
                             return QStringLiteral("суперблоки md дают RAID уровня %1 с "
                                                   "раскладкой %2 — такой массив здесь не "
                                                   "собирается")
                                 .arg(c[1], c[2]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblocks give RAID-0 layout (\d+), not one of )"
                                        R"(md's zone layouts)"),
                         [](const Captures& c) {
                             // The layout is a number here, unlike in the zone layout rules above,
                             // where it is any single word.
                             return QStringLiteral("суперблоки md дают раскладку RAID-0 %1 — это "
                                                   "ни одна из раскладок зон md")
                                 .arg(c[1]);
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblock of (.+) records a reshape in )"
                                        R"(progress, at byte (\d+) of the array: from (\d+) )"
                                        R"(members at level (-?\d+) \(layout (\d+), chunk )"
                                        R"((\d+ (?:KiB|MiB|bytes))\) to (-?\d+) at level (-?\d+) )"
                                        R"(\(layout (\d+), chunk (\d+ (?:KiB|MiB|bytes))\), and one )"
                                        R"(layout joins neither side whole)"),
                         [](const Captures& c) {
                             // Ten values are filled in two steps. The first call takes %1 to %9
                             // and leaves %10, which Qt reads as marker ten and not as %1 followed
                             // by a zero; the second call then fills it. Groups 3 to 6 describe
                             // the array before the reshape and 7 to 10 after it, each side as
                             // members, level, layout and chunk.
                             return QStringLiteral("суперблок md в %1 говорит, что массив "
                                                   "перестраивается, дошёл до байта %2 массива: из "
                                                   "%3 образов уровня %4 (раскладка %5, блок %6) в "
                                                   "%7 уровня %8 (раскладка %9, блок %10), и одна "
                                                   "раскладка не собирает целиком ни ту, ни другую "
                                                   "часть")
                                 .arg(nameText(c[1]), c[2], c[3], c[4], c[5], sizeText(c[6]), c[7],
                                      c[8], c[9])
                                 .arg(sizeText(c[10]));
                         }));
        // What md says of a member left behind, inside the sentences below.
        const auto behindText = [](const QString& english) -> std::optional<QString> {
            // Both patterns are anchored, so the caller has to pass the clause alone, without the
            // words around it in the full sentence.
            static const QRegularExpression events(
                QStringLiteral(R"(^(.+) has md events (\d+) where the others reach (\d+): it )"
                               R"(dropped out of the array$)"));
            static const QRegularExpression rebuilt(
                QStringLiteral(R"(^(.+) was being rebuilt: md recovered it only up to byte )"
                               R"((\d+) of its data$)"));
            // The clauses share no wording, so the order of the two tests does not matter. "a.img
            // has md events 40 where the others reach 57: it dropped out of the array" gives the
            // name, 40 and 57.
            if (const auto m = events.match(english); m.hasMatch())
                return QStringLiteral("у %1 счётчик событий md %2, у остальных до %3: он выпал "
                                      "из массива")
                    .arg(nameText(m.captured(1)), m.captured(2), m.captured(3));
            if (const auto m = rebuilt.match(english); m.hasMatch())
                return QStringLiteral("%1 восстанавливался: md восстановил его только до байта %2 "
                                      "его данных")
                    .arg(nameText(m.captured(1)), m.captured(2));
            // Another clause has no Russian here, and both rules that call this pass the refusal
            // on.
            return std::nullopt;
        };
        r.push_back(rule(QStringLiteral(R"(the md superblocks say (.+?)( \(and (\d+) more\))?, )"
                                        R"(and the array cannot give its bytes without it)"),
                         [behindText](const Captures& c) -> std::optional<QString> {
                             // Group 1 is lazy so that " (and 2 more)" goes to group 2. If it
                             // stayed in the clause, the anchored patterns of behindText() would
                             // reject it and the sentence would remain English.
                             const std::optional<QString> behind = behindText(c[1]);
                             if (!behind)
                                 return std::nullopt;
                             // Group 2 is the whole optional phrase with its parentheses and group
                             // 3 the number inside it. The first decides whether anything is
                             // added, the second is what is shown.
                             return QStringLiteral("суперблоки md говорят: %1%2, и без него "
                                                   "массив своих байтов не даёт")
                                 .arg(*behind, c[2].isEmpty()
                                                   ? QString()
                                                   : QStringLiteral(" (и ещё %1)").arg(c[3]));
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblocks say (.+), and it is rebuilt from )"
                                        R"(the others)"),
                         [behindText](const Captures& c) -> std::optional<QString> {
                             // The same clause with a different outcome: here the member is
                             // rebuilt from the others. This sentence has no "and N more" part, so
                             // the clause is everything up to the last words.
                             const std::optional<QString> behind = behindText(c[1]);
                             if (!behind)
                                 return std::nullopt;
                             return QStringLiteral("суперблоки md говорят: %1, и он "
                                                   "восстанавливается из остальных")
                                 .arg(*behind);
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblocks give the members data areas of )"
                                        R"(several sizes that end before the images do )"
                                        R"(\(metadata at their ends\): no one member size says )"
                                        R"(where each ends)"),
                         [](const Captures&) {
                             // No values are taken from this line. It is a rule by itself and not
                             // an entry of the list of fixed texts, but behaves the same.
                             return QStringLiteral("суперблоки md дают образам области данных "
                                                   "разной длины, которые кончаются раньше самих "
                                                   "образов (в конце метаданные): один размер "
                                                   "образа не скажет, где кончается каждая");
                         }));
        r.push_back(rule(QStringLiteral(R"(the md superblocks describe (\d+) members at level )"
                                        R"((-?\d+), (\d+) images were given( and one missing)?)"),
                         [](const Captures& c) {
                             // The Russian names the level before the number of members, so %2
                             // stands ahead of %1. "the md superblocks describe 4 members at level
                             // 5, 3 images were given and one missing" becomes "... уровня 5 из 4
                             // образов, а указано образов: 3 и один отсутствующий".
                             return QStringLiteral("суперблоки md описывают массив уровня %2 из "
                                                   "%1 образов, а указано образов: %3%4")
                                 .arg(c[1], c[2], c[3],
                                      c[4].isEmpty() ? QString()
                                                     : QStringLiteral(" и один отсутствующий"));
                         }));
        r.push_back(rule(QStringLiteral(R"(images hold the same bytes: (.+) and (.+) \((\d+) of )"
                                        R"((\d+) sectors with data equal\))"),
                         [](const Captures& c) {
                             // Takes the same four values as the rule for the same bytes on two
                             // images, in the same order, but for a sentence with another opening.
                             return QStringLiteral("в образах одинаковые байты: %1 и %2 "
                                                   "(совпадают %3 из %4 секторов с данными)")
                                 .arg(nameText(c[1]), nameText(c[2]), c[3], c[4]);
                         }));
        return r;
    }();
    return table;
}

// Returns the Russian for one whole line, or nothing when no rule gives one; falling back to
// English is left to the callers.
std::optional<QString> translated(const QString& line)
{
    // Where a structure stood inside a partition: "... (partition 2)".
    static const QRegularExpression inPartition(QStringLiteral(R"(^(.+) \(partition (\d+)\)$)"));
    // The partition ending is taken off before the rules run. In "NTFS boot sector at offset 0 of
    // a.img (partition 2)" the name group reaches to the end of the line, so the ending would
    // otherwise be read as part of the file name.
    if (const QRegularExpressionMatch match = inPartition.match(line); match.hasMatch()) {
        // The rest is translated by a second call and the ending is added in Russian. If the rest
        // has no text, the line with its ending still goes through the table below.
        if (const std::optional<QString> text = translated(match.captured(1)))
            return *text + QStringLiteral(" (раздел %1)").arg(match.captured(2));
    }
    for (const Rule& rule : rules()) {
        const QRegularExpressionMatch match = rule.pattern.match(line);
        if (!match.hasMatch())
            continue;
        // Entry 0 is the whole match, so an index in a rule's function equals the number of the
        // group in its pattern.
        Captures captures;
        // lastCapturedIndex() stops at the last group that took part. The data offset rule has
        // four groups, but its first ending matches only up to group 3; the fill below then adds
        // an empty fourth, without which c[4] would read past the end of the list.
        for (int i = 0; i <= match.lastCapturedIndex(); ++i)
            captures << match.captured(i);
        // Groups that did not take part count as empty.
        while (captures.size() <= rule.pattern.captureCount())
            captures << QString();
        // A match is not yet an answer: when the function returns nothing the loop goes on with
        // the next rule, which is what lets broad patterns stand ahead of narrow ones.
        if (std::optional<QString> text = rule.russian(captures))
            return text;
    }
    return std::nullopt;
}

// "; " between the reasons, not inside the parentheses of one.
QStringList reasonParts(const QString& reason)
{
    // "a (b; c); d" gives two parts, "a (b; c)" and "d". The separators themselves are not kept,
    // so whoever joins the parts has to put "; " back.
    QStringList parts;
    // Counts open parentheses. A closing one without a partner is ignored, so the depth does not
    // drop below zero and later separators still count. After an opening one that is not closed,
    // the rest stays in one part.
    int depth = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < reason.size(); ++i) {
        const QChar c = reason.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && depth > 0)
            --depth;
        else if (depth == 0 && c == QLatin1Char(';') && reason.mid(i, 2) == QLatin1String("; ")) {
            // The next part starts two characters on, behind the semicolon and the space. The loop
            // itself moves on by one and passes over that space without effect.
            parts << reason.mid(start, i - start);
            start = i + 2;
        }
    }
    // The text after the last separator is a part as well. Because of this the list has at least
    // one entry, which for an empty reason is an empty string.
    parts << reason.mid(start);
    return parts;
}

// Each reason in `reason`, with its Russian when it has one. One reason may
// hold "; " of its own: the longest run of parts that has a Russian text is
// taken first.
std::vector<std::pair<QString, std::optional<QString>>> reasonTexts(const QString& reason)
{
    // With three parts the tries are 1-2-3, then 1-2, then 1 alone. The first that translates is
    // taken and the search starts again behind it. In the worst case n parts cost n(n+1)/2 passes
    // through the rules, which is fine for a few reasons but not for long lists.
    const QStringList parts = reasonParts(reason);
    std::vector<std::pair<QString, std::optional<QString>>> texts;
    // The step is left out of the loop header because its length depends on how many parts the run
    // used.
    for (qsizetype first = 0; first < parts.size();) {
        qsizetype last = parts.size();
        for (; last > first; --last) {
            // Joined with the same separator that was cut out, so a run reads exactly as it did in
            // the reason and the patterns can match it.
            const QString run = parts.mid(first, last - first).join(QStringLiteral("; "));
            if (std::optional<QString> text = translated(run)) {
                // Stores the whole run as the English side, so a reason with a semicolon of its
                // own comes back as one entry and not as two.
                texts.emplace_back(run, std::move(text));
                break;
            }
        }
        // Reached with last down at first only when no run starting here has a text. One part is
        // then kept in English, and last is moved up by one; without that the outer loop would not
        // advance.
        if (last == first) {
            texts.emplace_back(parts[first], std::nullopt);
            last = first + 1;
        }
        first = last;
    }
    return texts;
}

} // namespace

// Takes the line as one sentence and does not cut it at semicolons. A line no rule translates
// comes back unchanged, so what is shown may be English but is not lost.
QString russianEvidence(const std::string& line)
{
    const QString english = QString::fromStdString(line);
    return translated(english).value_or(english);
}

// Falls back part by part: a reason without a Russian text stays English between translated
// neighbours. The order of the reasons is kept, and they are joined with the separator they came
// with.
QString russianReason(const std::string& reason)
{
    QStringList russian;
    for (const auto& [english, text] : reasonTexts(QString::fromStdString(reason)))
        russian << text.value_or(english);
    return russian.join(QStringLiteral("; "));
}

// True when russianReason() would leave nothing in English. It splits the text in the same way, so
// a line made of several known sentences passes here, while russianEvidence() would need a single
// rule for all of it.
bool hasRussianText(const std::string& text)
{
    // The list has at least one entry, because reasonParts() returns one even for an empty string.
    // The test below therefore does not succeed merely for want of parts, and an empty text, which
    // no rule matches, gives false.
    const auto parts = reasonTexts(QString::fromStdString(text));
    return std::all_of(parts.begin(), parts.end(),
                       [](const auto& part) { return part.second.has_value(); });
}

} // namespace quill::ui
