// How the window words counts and amounts in its Russian texts.
#include "ui/Wording.h"
#include "join/Join.h"
#include "ui/LayoutDetection.h"
#include "ui/StartCheck.h"

#include <QRegularExpression>
#include <QTest>

// Each check has a table of rows beside it, in the slot of the same name ending in _data, and is
// run once for each row.
class WordingTest : public QObject {
    Q_OBJECT

private slots:
    void aCountTakesItsRussianNounForm_data();
    void aCountTakesItsRussianNounForm();
    void anAmountOfBytesIsSaidInTheWindowsUnits_data();
    void anAmountOfBytesIsSaidInTheWindowsUnits();
    void aMemberIsOneLineInTheReportsWithItsEndShown_data();
    void aMemberIsOneLineInTheReportsWithItsEndShown();
};

void WordingTest::aCountTakesItsRussianNounForm_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("shown");
    // The last digit picks the form, except that 11 to 14 take the plural of 5. So 21, 101 and 421
    // go with 1, and 22 goes with 2, but 111 and 112 go with 5.
    const QList<QPair<qint64, const char*>> cases{
        {0, "0 участков"},     {1, "1 участок"},      {2, "2 участка"},     {4, "4 участка"},
        {5, "5 участков"},     {11, "11 участков"},   {12, "12 участков"},  {14, "14 участков"},
        {21, "21 участок"},    {22, "22 участка"},    {25, "25 участков"},  {101, "101 участок"},
        {111, "111 участков"}, {112, "112 участков"}, {121, "121 участок"}, {421, "421 участок"},
    };
    // The expected text doubles as the row's name, so a failure shows which count was worded
    // wrongly.
    for (const auto& [count, shown] : cases)
        QTest::newRow(shown) << count << QString::fromUtf8(shown);
}

void WordingTest::aCountTakesItsRussianNounForm()
{
    QFETCH(qint64, count);
    QFETCH(QString, shown);
    QCOMPARE(quill::ui::counted(count, QStringLiteral("участок"), QStringLiteral("участка"),
                                QStringLiteral("участков")),
             shown);
}

void WordingTest::anAmountOfBytesIsSaidInTheWindowsUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1") << qint64{1} << "1 байт";
    QTest::newRow("2") << qint64{2} << "2 байта";
    QTest::newRow("412") << qint64{412} << "412 байт";
    QTest::newRow("1023") << qint64{1023} << "1023 байта";
    QTest::newRow("64 KiB") << qint64{65536} << "64 кб";
    // A whole number of KiB stays in KiB even above 1024 of them.
    QTest::newRow("6995 KiB") << qint64{6995 * 1024} << "6995 кб";
    // 6995 * 1024 is 7162880, so this amount is 165 bytes over; it is given exactly, with the
    // rounded figure beside it.
    QTest::newRow("not whole KiB") << qint64{7163045} << "7163045 байт (около 6995 кб)";
}

void WordingTest::anAmountOfBytesIsSaidInTheWindowsUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, shown);
    QCOMPARE(quill::ui::amountText(bytes), shown);
}

void WordingTest::aMemberIsOneLineInTheReportsWithItsEndShown_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("end"); // what must show of it
    QTest::newRow("a newline") << "/images/disk\n2.img"
                               << "/images/disk\u240a2.img";
    QTest::newRow("a tab and a carriage return") << "/images/disk\t2\r.img"
                                                 << "/images/disk\u24092\u240d.img";
    // 167 characters in all. The telling part of such a path is its end, so that is what the row
    // asks for.
    const QString deep = QStringLiteral("/mnt/") + QString(150, QLatin1Char('d')) + "/array-2.img";
    QTest::newRow("a long name") << deep << "ddd/array-2.img";
    QTest::newRow("a long name with a newline")
        << deep + "\nold" << QStringLiteral("/array-2.img\u240aold");
}

void WordingTest::aMemberIsOneLineInTheReportsWithItsEndShown()
{
    QFETCH(QString, name);
    QFETCH(QString, end);
    quill::join::Layout layout;
    layout.images = {"/images/disk1.img", name.toStdString(), "/images/disk3.img"};
    layout.blockSize = 512;
    // The newline, \x0a, is left out of the class, as the text is split at newlines before the
    // check.
    const QRegularExpression control(QStringLiteral("[\\x00-\\x09\\x0b-\\x1f]"));

    // The order: one line a member.
    const QStringList order = quill::ui::orderText(layout).split('\n', Qt::SkipEmptyParts);
    // A raw newline in the name would make a fourth line here.
    QCOMPARE(order.size(), 3);
    QVERIFY2(order[1].startsWith("2. ") && order[1].endsWith(end), qPrintable(order[1]));
    // The 3 is the length of "2. ", the number before the name.
    QVERIFY(order[1].size() <= 3 + quill::ui::ShownNameLimit);
    QVERIFY(!order[1].contains(control));

    // The zeros of the member shorter than the first: its line names it whole.
    const quill::join::JoinPlan plan =
        quill::join::makePlan(layout, "/out/joined.img", {8 * 512, 5 * 512, 8 * 512});
    const QStringList question =
        quill::ui::startQuestion(plan, std::nullopt).split('\n', Qt::SkipEmptyParts);
    const auto said = std::find_if(question.begin(), question.end(), [](const QString& line) {
        return line.contains(QStringLiteral(" короче первого образа на "));
    });
    QVERIFY(said != question.end());
    QVERIFY2(said->startsWith(quill::ui::shortName(name) + " короче"), qPrintable(*said));
    // The part before the first " короче" is the name as shown, and its end must have survived the
    // shortening.
    QVERIFY2(said->section(QStringLiteral(" короче"), 0, 0).endsWith(end), qPrintable(*said));

}

QTEST_MAIN(WordingTest)
#include "WordingTest.moc"
