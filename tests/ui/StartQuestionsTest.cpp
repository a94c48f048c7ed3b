// What Start asks and says beyond the join itself, driven through the real
// window: an area a member cannot give (served by nbdkit's ddrescue filter,
// which fails the reads of what its mapfile marks bad), a member's own
// mapfile lying beside it, a member on another machine added by its address,
// an output outside any folder the user chose.
#include "MessageBoxes.h"
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "BadSectors.h"
#include "NbdServer.h"
#include "app/Application.h"
#include "tests/support/ReferenceParity.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

using quill::testing::buttonWithText;
using quill::testing::entriesOf;
using quill::testing::MessageBoxes;
using quill::testing::ModalAnswerer;
using quill::testing::TempWorkingFolder;

namespace {

// The stripe block of the joins here, which has to equal the size picked in init; the byte offsets
// in the expected texts are worked out from it.
constexpr std::int64_t Block = 4096;

// Bytes drawn from a fixed seed.
QByteArray seededBytes(qsizetype size, std::uint64_t seed)
{
    // The standard fixes the sequence of mt19937_64, so a seed gives the same bytes on each run
    // and platform, and a test can compute the expected output instead of storing it. Different
    // seeds keep the members distinct, so that blocks joined in the wrong order show up.
    std::mt19937_64 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// The striped join of equal members, block by block.
QByteArray stripedJoin(const QList<QByteArray>& members, qsizetype block)
{
    // The first member sets the length, so the list must not be empty and the members should be of
    // one size: a shorter one would add short or empty pieces, not zeros. Two members of 65536
    // bytes in blocks of 4096 give 16 rounds of two blocks.
    QByteArray joined;
    for (qsizetype at = 0; at < members.first().size(); at += block)
        for (const QByteArray& member : members)
            joined += member.mid(at, block);
    return joined;
}

// The members of a RAID-5 of `volume` in md's left-symmetric rotation.
QList<QByteArray> parityMembers(const QByteArray& volume, std::size_t count)
{
    // One block of each row is parity, so 24 volume blocks over 3 members make 12 rows of two data
    // blocks, and each member holds 12 blocks, 49152 bytes.
    const std::string bytes = volume.toStdString();
    QList<QByteArray> members;
    for (const std::string& member :
         quill::test::stripeWithParity(bytes, count, static_cast<std::size_t>(Block), {true, true}))
        members << QByteArray::fromStdString(member);
    return members;
}

// The order of `images` is the order of the members, and the level named here has to be the
// rotation that parityMembers writes, or even undamaged members would not join back into the
// volume.
quill::join::Layout parityLayout(const QStringList& images)
{
    quill::join::Layout layout;
    for (const QString& image : images)
        layout.images.push_back(image.toStdString());
    layout.blockSize = Block;
    layout.level = quill::join::parityLayoutNamed("left-symmetric");
    return layout;
}

} // namespace

// Each test puts images in the folder, fills the window's list or hands it a layout, sets up the
// answers to the dialogs, clicks Button4 to join, and then checks both what was said and what lies
// on disk. Qt Test runs init and cleanup around each data row too, so no row sees the files of
// another.
class StartQuestionsTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // The folder comes before the window, because making it changes the current directory,
        // where the window keeps its settings file.
        m_folder = std::make_unique<TempWorkingFolder>();
        m_window = std::make_unique<TForm1>();
        m_window->PathE->setText(m_folder->path());
        // The striped tests take their block size from this choice, so the entry has to stay the
        // one for 4096 bytes; the parity tests pass theirs with the layout.
        m_window->block->setCurrentIndex(3); // 4 кб
        m_window->show();
    }
    void cleanup()
    {
        // The window goes while the temporary folder is still the current directory, so that
        // nothing it might save on closing lands in the folder the test program was started from.
        m_window.reset();
        m_folder.reset();
    }

    void anAreaNoReadGivesIsAskedAbout_data();
    void anAreaNoReadGivesIsAskedAbout();
    void withParityAnAreaNoReadGivesIsRebuiltUnasked();
    void aLostMemberOfAStripedSetIsZerosUnasked();
    void aMapfileOfAnEarlierOutputIsRewritten();
    void aMapfileThatWouldBeAMemberIsRefused();
    void aMapfileBesideAMemberIsOffered_data();
    void aMapfileBesideAMemberIsOffered();
    void anNbdAddressTypedIntoAddIsKeptAsTyped_data();
    void anNbdAddressTypedIntoAddIsKeptAsTyped();
    void anOutputOutsideAnyChosenFolderIsAskedAbout_data();
    void anOutputOutsideAnyChosenFolderIsAskedAbout();

private:
    // Declared before the window, so that plain member destruction would also take the window
    // first.
    std::unique_ptr<TempWorkingFolder> m_folder;
    std::unique_ptr<TForm1> m_window;
};

void StartQuestionsTest::anAreaNoReadGivesIsAskedAbout_data()
{
    // The value is the label of the button to press, so it has to match the dialog's wording
    // exactly.
    QTest::addColumn<QString>("answer");
    QTest::newRow("zeros and go on") << "Записать нули и продолжить";
    QTest::newRow("stop") << "Остановить";
}

void StartQuestionsTest::anAreaNoReadGivesIsAskedAbout()
{
    QFETCH(QString, answer);
    // Two members of 64 KiB; one sector of the second's third block fails.
    const QList<QByteArray> members{seededBytes(65536, 1), seededBytes(65536, 2)};
    QVERIFY(m_folder->write(QStringLiteral("a.img"), members[0]));
    QVERIFY(m_folder->write(QStringLiteral("b.img"), members[1]));
    // The bad range is bytes 8704 up to, but not including, 9216 of the member: two blocks of 4096
    // and one sector of 512 in.
    QVERIFY(m_folder->write(QStringLiteral("b.served.map"),
                            QByteArray::fromStdString(quill::view::test::mapfileFor(
                                65536, {{2 * Block + 512, 2 * Block + 1024}}))));
    // b.img itself stays readable on disk; only reads through this server fail in the bad range.
    // That is why the list gets the address and not the path, and why the server has to live until
    // the join is over.
    const quill::view::test::NbdServer server(
        m_folder->filePath(QStringLiteral("b.img")).toStdString(), m_folder->path().toStdString(),
        "b",
        {"--filter=ddrescue",
         "ddrescue-mapfile=" + m_folder->filePath(QStringLiteral("b.served.map")).toStdString()});
    const QString address = QString::fromStdString(server.uri());
    m_window->FileList->addItems({m_folder->filePath(QStringLiteral("a.img")), address});
    // The answers must be in place before the click, since the modal boxes open and close inside
    // mouseClick. Only the question about the image gets the row's answer; other boxes get an
    // empty string.
    MessageBoxes dialogs([&answer](const QString& text) {
        return text.startsWith(QStringLiteral("Образ ")) ? answer : QString();
    });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    const QString question = dialogs.startingWith(QStringLiteral("Образ "));
    // Member byte 8704 lies 512 bytes into the member's block 2. With two members that block is
    // number 2 * 2 + 1 = 5 of the output, so the area starts at 5 * 4096 + 512 = 20992 and its
    // last byte is 21503.
    QVERIFY2(question.startsWith(QStringLiteral("Образ %1: байты с 8704 по 9215 не читаются "
                                                "даже по секторам (в выходном файле с 20992 по "
                                                "21503)")
                                     .arg(address)),
             qPrintable(dialogs.texts.join(QStringLiteral("\n---\n"))));
    // Stopping is the preselected button, so pressing Enter without reading does not fill the
    // output with zeros.
    QCOMPARE(dialogs.defaults.at(dialogs.texts.indexOf(question)), QStringLiteral("Остановить"));
    QByteArray expected = stripedJoin(members, Block);
    // Only the failed sector may turn to zeros; the rest of its block must still come from the
    // member.
    expected.replace(20992, 512, QByteArray(512, '\0'));
    const QByteArray output = m_folder->read(QStringLiteral("Temp.img"));
    const QString end = dialogs.texts.last();
    if (answer == QStringLiteral("Остановить")) {
        // The stripe that holds the area is written; none after it.
        QCOMPARE(output.size(), 3 * 2 * Block);
        QVERIFY(output == expected.left(output.size()));
        QVERIFY2(end.startsWith(QStringLiteral("Объединение остановлено на первом нечитаемом "
                                               "участке; в выходном файле 24576 байт.")),
                 qPrintable(end));
    } else {
        QVERIFY(output == expected);
        QVERIFY2(end.contains(QStringLiteral("Не прочитано даже по секторам, в выходном файле "
                                             "нули (512 байт):\n  %1: 512 байт: байты с 8704 по "
                                             "9215\n  в выходном файле: 512 байт: байты с 20992 "
                                             "по 21503\n")
                                  .arg(address)),
                 qPrintable(end));
    }
    // The record of which zeros are not the disk's, beside the output.
    const QString mapfile = QString::fromUtf8(m_folder->read(QStringLiteral("Temp.img.map")));
    // 0x5200 is 20992 and 0x200 is 512. The mapfile has to mark the area after either answer,
    // because a stopped output holds those zeros as well.
    QVERIFY2(mapfile.contains(QStringLiteral("\n0x00005200  0x00000200  -\n")),
             qPrintable(mapfile));
    QVERIFY2(end.contains(m_folder->filePath(QStringLiteral("Temp.img.map"))), qPrintable(end));
}

void StartQuestionsTest::withParityAnAreaNoReadGivesIsRebuiltUnasked()
{
    const QByteArray volume = seededBytes(24 * Block, 3);
    const QList<QByteArray> members = parityMembers(volume, 3);
    QStringList paths;
    for (int i = 0; i < members.size(); ++i) {
        const QString name = QStringLiteral("m%1.img").arg(i);
        QVERIFY(m_folder->write(name, members[i]));
        paths << m_folder->filePath(name);
    }
    // Row 5 of the rotation has its parity on member 0, so this sector of member 1 is volume data
    // and the output is right only if it was really rebuilt.
    QVERIFY(m_folder->write(QStringLiteral("m1.served.map"),
                            QByteArray::fromStdString(quill::view::test::mapfileFor(
                                members[1].size(), {{5 * Block, 5 * Block + 512}}))));
    const quill::view::test::NbdServer server(
        paths[1].toStdString(), m_folder->path().toStdString(), "m1",
        {"--filter=ddrescue",
         "ddrescue-mapfile=" + m_folder->filePath(QStringLiteral("m1.served.map")).toStdString()});
    // Only member 1 is read through the failing server; the other two are read straight from their
    // files.
    paths[1] = QString::fromStdString(server.uri());
    m_window->takeLayout(parityLayout(paths));
    MessageBoxes dialogs;

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) == volume);
    // The single box is the closing report: with parity to rebuild from, there is nothing to ask.
    QCOMPARE(dialogs.texts.size(), 1);
    QVERIFY2(dialogs.texts[0].startsWith(
                 QStringLiteral("Не прочитано, но точно восстановлено из чётности (512 байт):\n"
                                "  %1: 512 байт: байты с 20480 по 20991\n")
                     .arg(paths[1])),
             qPrintable(dialogs.texts[0]));
    // A null array means that the file could not be opened. No zeros stand in for lost data, so
    // there is nothing for a mapfile to record.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img.map")).isNull());
}

void StartQuestionsTest::aLostMemberOfAStripedSetIsZerosUnasked()
{
    // The user knows the second disk is dead and says so with a lost row.
    const QList<QByteArray> members{seededBytes(4 * Block, 7), seededBytes(4 * Block, 8),
                                    seededBytes(4 * Block, 9)};
    // Only the first and third members are written; the middle one exists only in the expected
    // result.
    QVERIFY(m_folder->write(QStringLiteral("a.img"), members[0]));
    QVERIFY(m_folder->write(QStringLiteral("c.img"), members[2]));
    m_window->FileList->addItems(
        {m_folder->filePath(QStringLiteral("a.img")), m_folder->filePath(QStringLiteral("c.img"))});
    m_window->AddLostMemberAction->trigger();
    // The lost row was added at the end, as index 2. One press of Button5 moves it up between the
    // two images, which makes it member 2 of 3.
    m_window->FileList->setCurrentRow(2);
    QTest::mouseClick(m_window->Button5, Qt::LeftButton); // the lost row to its place
    MessageBoxes dialogs;

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QCOMPARE(dialogs.texts.size(), 1);
    // The lost member would have given the second block of each of the four stripes, at 4096,
    // 16384, 28672 and 40960. The report spells out three areas and only counts the fourth.
    QVERIFY2(dialogs.texts[0].startsWith(QStringLiteral(
                 "Не прочитано даже по секторам, в выходном файле нули (16384 байт):\n"
                 "  (отсутствующий образ 2): 16384 байт: байты с 0 по 16383\n"
                 "  в выходном файле: 16384 байт: байты с 4096 по 8191, с 16384 по 20479, с "
                 "28672 по 32767 и ещё 1 участок\n")),
             qPrintable(dialogs.texts[0]));
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            stripedJoin({members[0], QByteArray(4 * Block, '\0'), members[2]}, Block));
    // The first lost area starts at 4096, 0x1000, and is one block long.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img.map")).contains("0x00001000  0x00001000  -"));
}

void StartQuestionsTest::aMapfileOfAnEarlierOutputIsRewritten()
{
    // An earlier join lost a sector; this one loses none. The mapfile beside
    // the output must not keep speaking of that one.
    QVERIFY(m_folder->write(QStringLiteral("a.img"), seededBytes(2 * Block, 10)));
    QVERIFY(m_folder->write(QStringLiteral("b.img"), seededBytes(2 * Block, 11)));
    // The old mapfile covers an output of the same size, 16384 bytes, so its size alone would not
    // give it away as stale.
    QVERIFY(m_folder->write(
        QStringLiteral("Temp.img.map"),
        QByteArray::fromStdString(quill::view::test::mapfileFor(4 * Block, {{512, 1024}}))));
    m_window->FileList->addItems(
        {m_folder->filePath(QStringLiteral("a.img")), m_folder->filePath(QStringLiteral("b.img"))});
    MessageBoxes dialogs;

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // A join that lost nothing ends without a box.
    QCOMPARE(dialogs.texts.size(), 0);
    const QByteArray mapfile = m_folder->read(QStringLiteral("Temp.img.map"));
    // One finished area spans the whole output, 0x4000 bytes. mapfileFor puts a single space
    // between fields and no leading zeros, so this line can only come from the join.
    QVERIFY2(mapfile.contains("\n0x00000000  0x00004000  +\n"), mapfile.constData());
    QVERIFY2(!mapfile.contains("  -"), mapfile.constData());
}

void StartQuestionsTest::aMapfileThatWouldBeAMemberIsRefused()
{
    // A member image whose name is the output's and ".map": writing the
    // mapfile would overwrite it.
    quill::app::Application application;
    application.initialise();
    const QByteArray member = seededBytes(2 * Block, 12);
    QVERIFY(m_folder->write(QStringLiteral("Temp.img.map"), member));
    QVERIFY(m_folder->write(QStringLiteral("b.img"), seededBytes(2 * Block, 13)));
    m_window->FileList->addItems({m_folder->filePath(QStringLiteral("Temp.img.map")),
                                  m_folder->filePath(QStringLiteral("b.img"))});
    QString report;
    // The handler expects a message box: any other dialog would make the cast null. It keeps the
    // text first, because the click closes the box.
    ModalAnswerer answerer([&](QDialog* dialog) {
        report = qobject_cast<QMessageBox*>(dialog)->text();
        buttonWithText(dialog, QStringLiteral("&OK"))->click();
    });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY2(report.contains(m_folder->filePath(QStringLiteral("Temp.img.map"))),
             qPrintable(report));
    // The refusal has to come before anything is written: the member keeps its bytes and no output
    // file appears.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img.map")) == member);
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")).isNull());
}

void StartQuestionsTest::aMapfileBesideAMemberIsOffered_data()
{
    // The suffix is added to the member's full name, as in m1.img.map, not put in place of .img.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("answer");
    QTest::newRow(".map, used") << ".map"
                                << "Использовать";
    QTest::newRow(".mapfile, used") << ".mapfile"
                                    << "Использовать";
    QTest::newRow(".log, used") << ".log"
                                << "Использовать";
    QTest::newRow(".map, not used") << ".map"
                                    << "Не использовать";
}

void StartQuestionsTest::aMapfileBesideAMemberIsOffered()
{
    QFETCH(QString, suffix);
    QFETCH(QString, answer);
    // ddrescue could not read a block of the second member: its image holds
    // zeros there, which its mapfile marks bad.
    const QByteArray volume = seededBytes(24 * Block, 4);
    QList<QByteArray> members = parityMembers(volume, 3);
    // The parity was worked out before this block was zeroed, so row 3 no longer adds up. That row
    // has its parity on member 2, which makes the lost block volume data: taking the zeros at face
    // value has to change the output.
    members[1].replace(3 * Block, Block, QByteArray(Block, '\0'));
    QStringList paths;
    for (int i = 0; i < members.size(); ++i) {
        const QString name = QStringLiteral("m%1.img").arg(i);
        QVERIFY(m_folder->write(name, members[i]));
        paths << m_folder->filePath(name);
    }
    QVERIFY(m_folder->write(QStringLiteral("m1.img") + suffix,
                            QByteArray::fromStdString(quill::view::test::mapfileFor(
                                members[1].size(), {{3 * Block, 4 * Block}}))));
    // A log of another kind beside the first is no mapfile.
    QVERIFY(m_folder->write(QStringLiteral("m0.img.log"), "imaged on station 3\n"));
    m_window->takeLayout(parityLayout(paths));
    MessageBoxes dialogs([&answer](const QString& text) {
        return text.startsWith(QStringLiteral("Рядом с образами")) ? answer : QString();
    });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // The expected text ends its list right after the one pair, so an offer of m0.img.log as well
    // would fail here. With no box at all, value(0) gives an empty string and the check fails
    // without an index out of range.
    QVERIFY2(dialogs.texts.value(0).startsWith(
                 QStringLiteral("Рядом с образами лежат файлы разметки ddrescue:\n  %1: %1%2\n\n")
                     .arg(paths[1], suffix)),
             qPrintable(dialogs.texts.value(0)));
    const QByteArray output = m_folder->read(QStringLiteral("Temp.img"));
    // With the mapfile in use the zeroed block counts as unread, and the parity gives back all
    // 4096 bytes of it.
    if (answer == QStringLiteral("Использовать")) {
        QVERIFY(output == volume);
        QVERIFY2(dialogs.texts.last().startsWith(QStringLiteral(
                     "Не прочитано, но точно восстановлено из чётности (4096 байт)")),
                 qPrintable(dialogs.texts.last()));
    } else {
        // The zeros are taken for data, and the parity says they are not.
        QVERIFY(output != volume);
        QVERIFY2(dialogs.texts.last().startsWith(
                     QStringLiteral("Чётность не совпадает в 1 строке из 12")),
                 qPrintable(dialogs.texts.last()));
    }
}

void StartQuestionsTest::anNbdAddressTypedIntoAddIsKeptAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("nbd://") << "nbd://station1:10810/disk2";
    QTest::newRow("nbds://") << "nbds://station2/";
    QTest::newRow("nbd+unix://") << "nbd+unix:///disk?socket=/run/images/disk.sock";
}

void StartQuestionsTest::anNbdAddressTypedIntoAddIsKeptAsTyped()
{
    QFETCH(QString, typed);
    // One entry is there already, which shows that the address is appended and replaces nothing.
    m_window->FileList->addItem(m_folder->filePath(QStringLiteral("a.img")));
    ModalAnswerer answerer([&](QDialog* dialog) {
        // fileNameEdit is the object name of the name field in Qt's own file dialog, so this needs
        // that dialog and not the platform's native one.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
    });

    QTest::mouseClick(m_window->Button2, Qt::LeftButton);

    // One dialog only: the address is taken without a further question or complaint.
    QCOMPARE(answerer.dialogsSeen(), 1);
    QCOMPARE(entriesOf(m_window->FileList),
             (QStringList{m_folder->filePath(QStringLiteral("a.img")), typed}));
}

void StartQuestionsTest::anOutputOutsideAnyChosenFolderIsAskedAbout_data()
{
    QTest::addColumn<bool>("folderChosen");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("where");
    // The process id keeps test programs running side by side from probing the same name, since
    // these paths lie outside the temporary folder.
    const QString unique =
        QStringLiteral("quill-probe-%1.img").arg(QCoreApplication::applicationPid());
    // With no folder chosen the name is expected to lead to the root directory. In the other row
    // the question has to show the path with its ".." still in it.
    QTest::newRow("no folder chosen") << false << unique << QStringLiteral("/") + unique;
    QTest::newRow("a name that leaves the folder")
        << true << QStringLiteral("../") + unique << QStringLiteral("/../") + unique;
}

void StartQuestionsTest::anOutputOutsideAnyChosenFolderIsAskedAbout()
{
    QFETCH(bool, folderChosen);
    QFETCH(QString, fileName);
    QFETCH(QString, where);
    QVERIFY(m_folder->write(QStringLiteral("a.img"), seededBytes(8192, 5)));
    QVERIFY(m_folder->write(QStringLiteral("b.img"), seededBytes(8192, 6)));
    m_window->FileList->addItems(
        {m_folder->filePath(QStringLiteral("a.img")), m_folder->filePath(QStringLiteral("b.img"))});
    // init has already put the temporary folder there, so the row without a folder has to empty
    // the field.
    if (!folderChosen)
        m_window->PathE->clear();
    m_window->FileName->setText(fileName);
    const QString output = (folderChosen ? m_folder->path() : QString()) + where;
    // The file must be absent beforehand, or the check after the click would say nothing about the
    // join.
    QVERIFY(!QFile::exists(output));
    MessageBoxes dialogs; // the default answer

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QCOMPARE(dialogs.texts.size(), 1);
    QVERIFY2(dialogs.texts[0].contains(QStringLiteral(":\n%1\n\nЗаписать его туда?").arg(output)),
             qPrintable(dialogs.texts[0]));
    // No is preselected, and as this test lets the default stand, the output must not come into
    // being.
    QCOMPARE(dialogs.defaults[0], QStringLiteral("Нет"));
    QVERIFY(!QFile::exists(output));
    QVERIFY(m_window->PPB->isHidden());
}

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(StartQuestionsTest)
#include "StartQuestionsTest.moc"
