// The window's Russian for the detection's evidence and reasons: every
// sentence the detection writes on volumes of each kind has it, and what it
// carries over (places, sizes, names) comes out in the window's units.
#include "ui/DetectionText.h"
#include "common/Error.h"
#include "detect/Detect.h"
#include "tests/detect/TestArrays.h"
#include "tests/detect/TestVolumes.h"

#include <QRegularExpression>
#include <QTest>

#include <filesystem>

namespace volumes = quill::detect::test;

namespace {

// Every row passes this one directory to cachedVolume. The path hangs off QUILL_TEST_SCRATCH, a
// macro the build has to define as a string.
const std::filesystem::path Scratch = std::filesystem::path(QUILL_TEST_SCRATCH) / "text-volumes";

// How the images handed to the detection are made from one volume. The values travel through the
// QTest tables as int, a type Qt's meta-type system already knows, and are cast back before
// detectionOf is called.
enum class Members { Striped, Parity, ParityOneMissing, Copies, Shorter };

// Gets the volume of the given kind, lays it out over images as members asks, and runs
// detectLayout on the result. Failures are not caught here: an exception leaves for the calling
// test, which decides between a skip and a failure.
quill::detect::Detection detectionOf(const std::string& kind, Members members)
{
    const volumes::VolumeImage* volume = volumes::cachedVolume(kind, Scratch);
    // This has to come before the switch, where every case dereferences volume.
    if (volume == nullptr)
        return {};
    volumes::Array array;
    // There is no default label, so a compiler that warns about switches can point out an
    // enumerator added without a case. Without one, array.given would reach detectLayout as it was
    // default-constructed.
    switch (members) {
    case Members::Striped:
        array = volumes::stripedArray(*volume, 3, 65536, 0, volumes::Prefix::Zeros, 7);
        break;
    case Members::Shorter:
        array = volumes::stripedArray(*volume, 2, 4096, 0, volumes::Prefix::Zeros, 11);
        array.given.resize(1); // with a copy of itself: two members alike
        array.given.push_back(array.given.front());
        break;
    case Members::Parity:
        array =
            volumes::parityArray(*volume, 3, 16384, 0, volumes::Prefix::Zeros, "left-symmetric", 5);
        break;
    case Members::ParityOneMissing:
        array = volumes::parityArray(*volume, 4, 32768, 0, volumes::Prefix::Zeros,
                                     "right-asymmetric", 9, 2);
        break;
    case Members::Copies:
        // Built with a count of 1 and then doubled, so the detection gets two equal entries.
        // Shorter also ends with two equal entries, but there the kept one comes from an array
        // built with a count of 2.
        array = volumes::stripedArray(*volume, 1, 65536, 0, volumes::Prefix::Zeros, 3);
        array.given.push_back(array.given.front());
        break;
    }
    // The progress callback ignores its arguments, since nothing here watches the run. The last
    // argument is true for ParityOneMissing and false for the other four arrangements.
    return quill::detect::detectLayout(
        array.given, [](const std::string&, double) {}, members == Members::ParityOneMissing);
}

} // namespace

// Qt Test pairs a slot with the slot of the same name plus "_data": the data slot fills a table,
// and the test slot then runs once for each row. Rename both together, or the rows no longer reach
// their test.
class DetectionTextTest : public QObject {
    Q_OBJECT

private slots:
    void everySentenceOfTheDetectionHasItsRussian_data();
    void everySentenceOfTheDetectionHasItsRussian();
    void placesSizesAndNamesComeOverInTheWindowsWords_data();
    void placesSizesAndNamesComeOverInTheWindowsWords();
};

void DetectionTextTest::everySentenceOfTheDetectionHasItsRussian_data()
{
    // Columns must be added before the first row, and each name and type here must match a QFETCH
    // in the test slot.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("members");
    // Each of these kinds gets a striped row; the four rows added by hand below cover the other
    // arrangements, which makes 19 rows.
    const char* kinds[] = {"ext4",     "fat32", "ntfs",   "gpt-ext4",    "mbr-fat32",
                           "btrfs",    "exfat", "xfs",    "f2fs",        "iso9660",
                           "squashfs", "luks2", "random", "ext4+random", "exfat-empty"};
    for (const char* kind : kinds) {
        // The temporary string lives until the end of the whole statement, long enough for newRow
        // to take the name from its pointer. The kind is streamed as const char* and Qt stores it
        // as a QString, which the column needs.
        QTest::newRow((std::string(kind) + ", striped").c_str())
            << kind << static_cast<int>(Members::Striped);
    }
    QTest::newRow("ext4 with parity") << "ext4" << static_cast<int>(Members::Parity);
    QTest::newRow("fat32 with parity, one missing")
        << "fat32" << static_cast<int>(Members::ParityOneMissing);
    QTest::newRow("ext4, copies") << "ext4" << static_cast<int>(Members::Copies);
    QTest::newRow("ntfs, a member given twice") << "ntfs" << static_cast<int>(Members::Shorter);
}

void DetectionTextTest::everySentenceOfTheDetectionHasItsRussian()
{
    QFETCH(QString, kind);
    QFETCH(int, members);
    const std::string volumeKind = kind.toStdString();
    // Only the part before a plus sign is asked about: "ext4+random" is cut at position 4 to
    // "ext4". Without a plus, find returns npos and substr keeps the whole name.
    if (!volumes::canMake(volumeKind.substr(0, volumeKind.find('+'))))
        QSKIP("the tools for this volume are not installed");
    // Declared outside the try block because the checks below it read the result.
    quill::detect::Detection detection;
    try {
        detection = detectionOf(volumeKind, static_cast<Members>(members));
    } catch (const quill::Error&) {
        // This handler must stay ahead of the one for std::runtime_error: if quill::Error derives
        // from that, the other order would turn a failed detection into a skipped row.
        throw; // the detection's own failure is a failure here
    } catch (const std::runtime_error& error) {
        // The tools are there but cannot build it here (no loop device).
        QSKIP(error.what());
    }

    for (const std::string& line : detection.evidence) {
        // On failure the message is the English sentence itself, which names the wording that
        // lacks a translation.
        QVERIFY2(quill::ui::hasRussianText(line), line.c_str());
        // A sentence without a translation comes back as it was given, so a result equal to the
        // input means nothing was translated.
        QVERIFY(quill::ui::russianEvidence(line) != QString::fromStdString(line));
    }
    // An empty reason holds no sentence to translate, so it is left out of the check.
    if (!detection.reason.empty())
        QVERIFY2(quill::ui::hasRussianText(detection.reason), detection.reason.c_str());
}

void DetectionTextTest::placesSizesAndNamesComeOverInTheWindowsWords_data()
{
    // Both columns hold whole sentences and are compared exactly, so a change of wording, spacing
    // or punctuation on either side breaks its row. Adjacent literals join with nothing between
    // them, so the spaces at their ends count.
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("russian");
    QTest::newRow("a structure in a partition")
        << "ext superblock at offset 1024 of /images/b.img (partition 2)"
        << "суперблок ext: смещение 1024 в /images/b.img (раздел 2)";
    QTest::newRow("a count and a checksum")
        << "GPT header at offset 512 of a.img, checksum matches"
        << "заголовок GPT: смещение 512 в a.img, контрольная сумма верна";
    // Covers units and number agreement together: 64 KiB becomes "64 кб" and 1 MiB becomes "1 мб",
    // while the counts 40, 2 and 1 need "раз", "раза" and "раз".
    QTest::newRow("sizes")
        << "block size 64 KiB: at 40 block ends the data continues on the next image in this "
           "order, at 2 on the same image, at 1 on another (sampled 1 MiB of each image from "
           "offset 0)"
        << "размер блока 64 кб: на концах блоков данные продолжаются на следующем образе в "
           "этом порядке 40 раз, на том же образе 2 раза, на другом 1 раз (просмотрено 1 мб "
           "каждого "
           "образа со смещения 0)";
    // The count moves behind a colon, so the Russian noun need not agree with it; the 212
    // structures in the row on md's zones are handled the same way.
    QTest::newRow("a problem against the layout") << "against it: 3 MFT records out of place"
                                                  << "против неё: записи MFT не на своих местах: 3";
    // The English has "; " in it, so the test sends this row to russianReason. Both separators
    // must survive in the output, with the text around each one translated.
    QTest::newRow("reasons, one holding \"; \" of its own")
        << "nothing in the volume after its LUKS header could be checked across a block "
           "boundary or on every image; the continuity of the data alone does not fix the block "
           "size; the best layout scores 12, too close to the next (10)"
        << "в томе после первой структуры (заголовок LUKS) ничего не удалось проверить ни через "
           "границу "
           "блока, ни на каждом образе; одна непрерывность данных размер блока не определяет; "
           "у лучшей раскладки 12 баллов — слишком близко к следующей (10)";
    QTest::newRow("far copies")
        << "the images hold every block 2 times, each copy further on the next image: md's "
           "RAID-10 with 2 far copies (--level 10 --layout f2), which read as a stripe set gives "
           "the volume followed by its copy"
        << "каждый блок есть в образах 2 раза, каждая копия дальше в следующем образе: RAID-10 "
           "md с 2 дальними копиями (--level 10 --layout f2); прочитанные как массив с "
           "чередованием, они дали бы том, а за ним его копию";
    // A distance given in plain bytes keeps its digits: 12058624 is 11.5 MiB, yet it is not turned
    // into a larger unit as the KiB and MiB sizes are.
    QTest::newRow("far copies' evidence")
        << "10 of 10 blocks holding data are on the images again 12058624 bytes further on, on "
           "the next image in the order (those of m0.img on m1.img)"
        << "10 из 10 блоков с данными есть в образах ещё раз, на 12058624 байт дальше, в "
           "следующем по порядку образе (блоки m0.img — в m1.img)";
    QTest::newRow("md's zones")
        << "md's RAID-0 zone layout original puts 212 checked structures in place against 150 "
           "read as one stripe set, whose rows end with the shortest image (the longer images "
           "hold data past it)"
        << "раскладка зон RAID-0 md original ставит на свои места проверенных структур: 212, "
           "против 150 при чтении одним массивом с чередованием, чьи ряды кончаются с самым "
           "коротким образом (в более длинных есть данные дальше)";
    QTest::newRow("md's zones, either")
        << "md's RAID-0 zone layouts original and alternate both put the structures past the "
           "shortest image in place, and place the blocks there differently"
        << "раскладки зон RAID-0 md original и alternate обе ставят на места структуры за "
           "концом самого короткого образа, а блоки там размещают по-разному";
    QTest::newRow("md: a member dropped out")
        << "the md superblocks say b.img has md events 9 where the others reach 12: it dropped "
           "out of the array, and it is rebuilt from the others"
        << "суперблоки md говорят: у b.img счётчик событий md 9, у остальных до 12: он выпал из "
           "массива, и он восстанавливается из остальных";
    QTest::newRow("md: two members behind")
        << "the md superblocks say c.img was being rebuilt: md recovered it only up to byte "
           "2097152 of its data (and 1 more), and the array cannot give its bytes without it"
        << "суперблоки md говорят: c.img восстанавливался: md восстановил его только до байта "
           "2097152 его данных (и ещё 1), и без него массив своих байтов не даёт";
    // The same group of level, layout and chunk occurs twice with different member counts, 3 and
    // then 4, so each side must keep its own numbers.
    QTest::newRow("md: a reshape")
        << "the md superblock of a.img records a reshape in progress, at byte 4194304 of the "
           "array: from 3 members at level 5 (layout 2, chunk 24 KiB) to 4 at level 5 (layout 2, "
           "chunk 24 KiB), and one layout joins neither side whole"
        << "суперблок md в a.img говорит, что массив перестраивается, дошёл до байта 4194304 "
           "массива: из 3 образов уровня 5 (раскладка 2, блок 24 кб) в 4 уровня 5 (раскладка 2, "
           "блок 24 кб), и одна раскладка не собирает целиком ни ту, ни другую часть";
    QTest::newRow("md: a level not joined")
        << "the md superblocks give RAID level 10 with layout 513, which is not joined here"
        << "суперблоки md дают RAID уровня 10 с раскладкой 513 — такой массив здесь не "
           "собирается";
    // Two orders of the same names occur in one sentence, b.img a.img from the superblocks and
    // a.img b.img from the structures; swapping them would reverse its meaning.
    QTest::newRow("md: superblocks that put nothing at the start")
        << "the md superblocks give the order b.img a.img, chunk 64 KiB, data offset 1048576, "
           "which puts no volume's start where the volume starts: the structures give the order "
           "a.img b.img, chunk 64 KiB, data offset 1048576 (the array created again in another "
           "order?)"
        << "суперблоки md дают порядок b.img a.img, блок 64 кб, начало данных 1048576, и тогда "
           "там, где начинается том, нет начала тома, а структуры дают порядок a.img b.img, "
           "блок 64 кб, начало данных 1048576 (массив создан заново в другом порядке?)";
    // Two reasons joined by "; ", so this row goes through russianReason too. The number 12 occurs
    // twice with different meanings, first as structures out of place and then as the score of the
    // best layout.
    QTest::newRow("md: superblocks the structures contradict, and nothing found")
        << "the md superblocks give the order b.img a.img, chunk 64 KiB, data offset 0, which "
           "puts 12 checked structures out of place against 3 in place; the best layout scores "
           "12, too close to the next (10)"
        << "суперблоки md дают порядок b.img a.img, блок 64 кб, начало данных 0, и тогда "
           "проверенных структур не на своих местах 12, на своих — 3; у лучшей раскладки 12 "
           "баллов — слишком близко к следующей (10)";
    // Fixes the fallback that the inequality check in the other test leans on: unknown text is
    // returned unchanged, neither emptied nor marked.
    QTest::newRow("a sentence it does not know stays as it came") << "a sentence of the future"
                                                                  << "a sentence of the future";
}

void DetectionTextTest::placesSizesAndNamesComeOverInTheWindowsWords()
{
    QFETCH(QString, english);
    QFETCH(QString, russian);
    const std::string line = english.toStdString();
    // The separator in the English text picks the function: the two rows that contain "; " go to
    // russianReason, the rest to russianEvidence, even where the sentence is a reason standing
    // alone. A new row holding "; " therefore tests the reason path.
    QCOMPARE(line.find("; ") == std::string::npos ? quill::ui::russianEvidence(line)
                                                  : quill::ui::russianReason(line),
             russian);
}

// Supplies main, which runs the slots above. The class has Q_OBJECT inside a .cpp file, so moc's
// output must be included after the class definition, as the next line does.
QTEST_MAIN(DetectionTextTest)
#include "DetectionTextTest.moc"
