// The window's three remembered fields: loaded from the working folder's
// settings file when the window is made, written back when it is destroyed.
#include "WidgetTestSupport.h"

#include "ui/Unit1.h"

#include <QTest>

#include <memory>

using quill::testing::SettingsFile;
using quill::testing::TempWorkingFolder;

// Checks both directions of the settings file against exact bytes. One test writes a file into a
// temporary working folder, builds a TForm1 and reads its fields; the other edits the fields of a
// form, destroys it and reads the file. In both, the folder is made before the form and outlives
// it, because construction loads the file and destruction writes it.
class FormSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void theWindowStartsWithTheStoredFields_data();
    void theWindowStartsWithTheStoredFields();
    void destroyingTheWindowWritesItsFields_data();
    void destroyingTheWindowWritesItsFields();
};

void FormSettingsTest::theWindowStartsWithTheStoredFields_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("block");
    // A null QByteArray means that no file is written at all, which is not the same as an empty
    // file.
    QTest::newRow("no file keeps the initial values") << QByteArray() << ""
                                                      << "Temp.img" << 4;
    QTest::newRow("all three stored")
        << QByteArray("[Settings]\r\nPath=/mnt/out\r\nResultFileName=joined.img\r\nBlock=7\r\n")
        << "/mnt/out"
        << "joined.img" << 7;
    // Only Block is stored here, so the other two fields must keep their initial values.
    QTest::newRow("Block -1 leaves no item selected")
        << QByteArray("[Settings]\r\nBlock=-1\r\n") << ""
        << "Temp.img" << -1;
    // The list has thirteen entries, 0 to 12, so 13 is the first index beyond it and the initial 4
    // stays.
    QTest::newRow("an index the list lacks is ignored")
        << QByteArray("[Settings]\r\nBlock=13\r\n") << ""
        << "Temp.img" << 4;
    QTest::newRow("Cyrillic names come back unchanged")
        << QByteArray("[Settings]\r\nPath=/home/пользователь/образы\r\n"
                      "ResultFileName=диск.img\r\n")
        << QString::fromUtf8("/home/пользователь/образы") << QString::fromUtf8("диск.img") << 4;
}

void FormSettingsTest::theWindowStartsWithTheStoredFields()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(int, block);
    TempWorkingFolder folder;
    QVERIFY(folder.isValid());
    if (!file.isNull()) {
        // The file has to exist before the form is built, since the fields are loaded during
        // construction.
        QVERIFY(folder.write(SettingsFile, file));
    }

    const TForm1 form;

    QCOMPARE(form.PathE->text(), path);
    QCOMPARE(form.FileName->text(), fileName);
    QCOMPARE(form.block->currentIndex(), block);
}

void FormSettingsTest::destroyingTheWindowWritesItsFields_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("block");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("initial values")
        << ""
        << "Temp.img" << 4
        << QByteArray("[Settings]\r\nPath=\r\nResultFileName=Temp.img\r\nBlock=4\r\n");
    QTest::newRow("edited values, Cyrillic included")
        << QString::fromUtf8("/srv/выход") << "disk.img" << 12
        << QByteArray("[Settings]\r\nPath=/srv/выход\r\nResultFileName=disk.img\r\nBlock=12\r\n");
    // -1 is written as it stands, and the loading test shows that it is read back as no selection.
    QTest::newRow("no block selected")
        << "/out"
        << "x.img" << -1
        << QByteArray("[Settings]\r\nPath=/out\r\nResultFileName=x.img\r\nBlock=-1\r\n");
}

void FormSettingsTest::destroyingTheWindowWritesItsFields()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(int, block);
    QFETCH(QByteArray, written);
    TempWorkingFolder folder;
    QVERIFY(folder.isValid());
    auto form = std::make_unique<TForm1>();
    form->PathE->setText(path);
    form->FileName->setText(fileName);
    form->block->setCurrentIndex(block);
    // Nothing may be written while the fields are edited, so the file found later can only come
    // from the destruction.
    QVERIFY(folder.read(SettingsFile).isNull());

    form.reset();

    QCOMPARE(folder.read(SettingsFile), written);
}

QTEST_MAIN(FormSettingsTest)
#include "FormSettingsTest.moc"
