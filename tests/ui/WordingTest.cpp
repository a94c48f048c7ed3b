// How the window words counts and amounts in its Russian texts.
#include "ui/Wording.h"

#include <QTest>

class WordingTest : public QObject {
    Q_OBJECT

private slots:
    void aCountTakesItsRussianNounForm_data();
    void aCountTakesItsRussianNounForm();
    void anAmountOfBytesIsSaidInTheWindowsUnits_data();
    void anAmountOfBytesIsSaidInTheWindowsUnits();
};

void WordingTest::aCountTakesItsRussianNounForm_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("shown");
    const QList<QPair<qint64, const char*>> cases{
        {0, "0 участков"},     {1, "1 участок"},      {2, "2 участка"},     {4, "4 участка"},
        {5, "5 участков"},     {11, "11 участков"},   {12, "12 участков"},  {14, "14 участков"},
        {21, "21 участок"},    {22, "22 участка"},    {25, "25 участков"},  {101, "101 участок"},
        {111, "111 участков"}, {112, "112 участков"}, {121, "121 участок"}, {421, "421 участок"},
    };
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
    QTest::newRow("6995 KiB") << qint64{6995 * 1024} << "6995 кб";
    QTest::newRow("not whole KiB") << qint64{7163045} << "7163045 байт (около 6995 кб)";
}

void WordingTest::anAmountOfBytesIsSaidInTheWindowsUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, shown);
    QCOMPARE(quill::ui::amountText(bytes), shown);
}

QTEST_MAIN(WordingTest)
#include "WordingTest.moc"
