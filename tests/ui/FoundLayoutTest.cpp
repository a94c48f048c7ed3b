// A layout found from the data that the block list and the plain order
// cannot say (parity, a lost member, a block size beyond the list), taken
// by the window and joined through the engine; and every edit that drops it.
#include "MessageBoxes.h"
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "settings/Settings.h"
#include "tests/detect/TestArrays.h"
#include "tests/detect/TestVolumes.h"
#include "ui/FoundLayout.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

using quill::testing::buttonWithText;
using quill::testing::entriesOf;
using quill::testing::MessageBoxes;
using quill::testing::ModalAnswerer;
using quill::testing::TempWorkingFolder;
namespace volumes = quill::detect::test;

namespace {

// The directory path comes from a macro that the build must define; ext4Volume() hands it to
// makeVolume().
const std::filesystem::path Scratch = std::filesystem::path(QUILL_TEST_SCRATCH) / "found-volumes";

// Builds the volume on the first call and returns the same one afterwards, so the tests share it
// and must not change it. A test that needs it asks canMake("ext4") first and skips if that fails,
// since this function has no answer for a volume that could not be made.
const volumes::VolumeImage& ext4Volume()
{
    static const std::unique_ptr<volumes::VolumeImage> volume =
        volumes::makeVolume("ext4", 48, Scratch);
    return *volume;
}

// Copies the whole volume into a QByteArray, so that it can be compared with the bytes read back
// from Temp.img.
QByteArray bytesOf(const volumes::VolumeImage& volume)
{
    return QByteArray(reinterpret_cast<const char*>(volume.data()),
                      static_cast<qsizetype>(volume.size()));
}

// Writes the members of `array` in their order to member0.img ... as files;
// the lost one's name is none.
QStringList writeArray(const volumes::Array& array, const TempWorkingFolder& folder)
{
    QStringList paths;
    // The index is the member's number, so paths[i] names member i. Tests rely on this when they
    // list the files out of order or alter one of them afterwards.
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        const QString path = folder.filePath(QStringLiteral("member%1.img").arg(i));
        volumes::writeMember(*array.owned[i], path.toStdString());
        paths << path;
    }
    return paths;
}

void pressCtrlD(TForm1& window)
{
    // A shortcut is matched in the active window, so the key is sent once the window has become
    // active. If it does not, the failure is recorded and this helper returns without pressing
    // anything.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
}

// Builds a layout by hand, for tests of what the window does with one rather than of how it is
// found. The images keep the order of the list, and `lost`, when given, must be an index into it.
quill::join::Layout parityLayout(const QStringList& images, std::optional<std::size_t> lost)
{
    quill::join::Layout layout;
    for (const QString& image : images)
        layout.images.push_back(image.toStdString());
    layout.blockSize = 65536;
    layout.level = quill::join::parityLayoutNamed("left-symmetric");
    // The lost index is kept here and its path is replaced by MissingMember below; the two have to
    // name the same member. For lost = 1 of three images, images[1] is the marker and the other
    // two keep their paths.
    layout.missing = lost;
    if (lost)
        layout.images[*lost] = quill::join::MissingMember;
    return layout;
}

} // namespace

// Each test gets a window and a folder of its own. A layout reaches the window through Ctrl+D,
// which searches the listed files, or directly through takeLayout(); Button4 then joins, and the
// result is read back as Temp.img from the folder.
class FoundLayoutTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test and each data row. The folder comes first because its
    // path goes into PathE, which is how the join's output ends up where the tests read it.
    void init()
    {
        m_folder = std::make_unique<TempWorkingFolder>();
        m_window = std::make_unique<TForm1>();
        m_window->PathE->setText(m_folder->path());
        m_window->show();
    }
    void cleanup()
    {
        // The window goes before the folder it works in. A test may already have destroyed the
        // window itself, and then this reset does nothing.
        m_window.reset();
        m_folder.reset();
    }

    void aParityArrayWithAMemberLostIsFoundAndJoined();
    void aBlockSizeBeyondTheListIsJoinedAndNotRemembered();
    void theParityCheckNamesTheRowsThatMismatch();
    void aStaleMemberIsLeftOutAndNamed();
    void anEditDropsTheFoundLayout_data();
    void anEditDropsTheFoundLayout();
    void theListsMenuAddsALostMemberRow();

private:
    // Declared before the window, so that if both are still alive at the end, the window is again
    // destroyed first.
    std::unique_ptr<TempWorkingFolder> m_folder;
    std::unique_ptr<TForm1> m_window;
};

// Covers the whole path: search, list, label, join. The joined file must equal the volume byte for
// byte although a quarter of the array was not there.
void FoundLayoutTest::aParityArrayWithAMemberLostIsFoundAndJoined()
{
    // Four members of a RAID-5; the third is lost and not listed at all.
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array = volumes::parityArray(
        ext4Volume(), 4, 65536, 0, volumes::Prefix::Zeros, "left-symmetric", 7, std::size_t{2});
    const QStringList paths = writeArray(array, *m_folder);
    // Listed as 3, 0, 1, so the right order cannot come from the list. The search has to sort the
    // files and also find out that the gap is at index 2.
    m_window->FileList->addItems({paths[3], paths[0], paths[1]});
    MessageBoxes dialogs([](const QString&) { return QString(); });

    pressCtrlD(*m_window);

    // The texts are collected in the order shown: the first belongs to the search, and the join
    // below adds the second.
    QCOMPARE(dialogs.texts.size(), 1);
    QVERIFY2(dialogs.texts[0].contains(QStringLiteral("Одного образа нет")),
             qPrintable(dialogs.texts[0]));
    // Its parity rebuilds the lost member and so checks nothing.
    QVERIFY2(dialogs.texts[0].contains(QStringLiteral(
                 "Это массив RAID-5 (чётность, раскладка left-symmetric): окно объединит его.\n")),
             qPrintable(dialogs.texts[0]));
    // The lost member gets a row of its own at its place in the array, so row numbers and member
    // numbers agree again: paths[3] stands in row 3.
    QCOMPARE(entriesOf(m_window->FileList),
             (QStringList{paths[0], paths[1], QStringLiteral("(отсутствующий образ)"), paths[3]}));
    QVERIFY(quill::ui::isLostMember(m_window->FileList->item(2)));
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-5 left-symmetric, блок 64 кб, смещение 0 байт"));
    QVERIFY(m_window->FoundLayout->isVisible());

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) == bytesOf(ext4Volume()));
    QCOMPARE(dialogs.texts.size(), 2);
    // The message counts images from 1, so the member at index 2 is image 3.
    QVERIFY2(dialogs.texts[1].contains(
                 QStringLiteral("Блоки отсутствующего образа 3 восстановлены из чётности")),
             qPrintable(dialogs.texts[1]));
    // Nothing was lost: no mapfile.
    QVERIFY(m_folder->read(QStringLiteral("Temp.img.map")).isNull());
}

// The found size is in force for the join, yet the block size that the settings keep is the one
// chosen in the list before the search.
void FoundLayoutTest::aBlockSizeBeyondTheListIsJoinedAndNotRemembered()
{
    // md's usual chunk: 512 KiB.
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array =
        volumes::stripedArray(ext4Volume(), 2, 524288, 0, volumes::Prefix::Zeros, 5);
    const QStringList paths = writeArray(array, *m_folder);
    m_window->FileList->addItems({paths[1], paths[0]});
    // The choice made by hand. This index, and not the -1 that the search leaves in the box, is
    // expected in the settings at the end.
    m_window->block->setCurrentIndex(3);
    MessageBoxes dialogs([](const QString&) { return QStringLiteral("OK"); });

    pressCtrlD(*m_window);

    QCOMPARE(entriesOf(m_window->FileList), (QStringList{paths[0], paths[1]}));
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-0, блок 512 кб, смещение 0 байт"));
    // None of the list's sizes is what is joined.
    QCOMPARE(m_window->block->currentIndex(), -1);

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) == bytesOf(ext4Volume()));
    QCOMPARE(dialogs.texts.size(), 1); // no end dialog: nothing to say
    // The settings are read after the window is gone, so that whatever it writes on its way out is
    // already in them.
    m_window.reset();
    quill::settings::WindowSettings saved;
    quill::settings::loadSettings(quill::settings::settingsPath(), saved);
    QCOMPARE(saved.block, 3);
}

// One altered byte makes one row fail the parity check. The join still writes the output at full
// length and reports the row with the output bytes it covers.
void FoundLayoutTest::theParityCheckNamesTheRowsThatMismatch()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array = volumes::parityArray(ext4Volume(), 3, 65536, 0,
                                                      volumes::Prefix::Zeros, "left-symmetric", 3);
    const QStringList paths = writeArray(array, *m_folder);
    // Row 5 of the second member holds other bytes than its parity says.
    {
        // The block around the QFile closes it, and so flushes the altered byte, before the join
        // opens the same file.
        QFile member(paths[1]);
        QVERIFY(member.open(QIODevice::ReadWrite));
        // A row takes one 64 KiB block from each member, so row 5 starts at 5 * 65536 = 327680 in
        // the member's file, and this is byte 100 of its block, at 327780.
        QVERIFY(member.seek(5 * 65536 + 100));
        const QByteArray old = member.read(1);
        // Reading moved the position on by one; without going back, the next byte would be
        // overwritten.
        QVERIFY(member.seek(5 * 65536 + 100));
        // XOR with a value other than zero changes the byte whatever it held: 0x00 becomes 0x5a,
        // and 0x5a becomes 0x00.
        member.write(QByteArray(1, static_cast<char>(old.at(0) ^ 0x5a)));
    }
    m_window->takeLayout(parityLayout(paths, std::nullopt));
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-5 left-symmetric, блок 64 кб, смещение 0 байт"));
    MessageBoxes dialogs([](const QString&) { return QString(); });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // With three members a row holds two data blocks and one of parity, 128 KiB of output. The 384
    // rows in the message are therefore 384 * 128 KiB = 48 MiB.
    QCOMPARE(dialogs.texts.size(), 1);
    // Row 5 is the output's bytes 5 * 128 KiB to 6 * 128 KiB - 1.
    QVERIFY2(dialogs.texts[0].contains(QStringLiteral("Чётность не совпадает в 1 строке из 384")),
             qPrintable(dialogs.texts[0]));
    QVERIFY2(dialogs.texts[0].contains(
                 QStringLiteral("строка 5: байты выходного файла с 655360 по 786431")),
             qPrintable(dialogs.texts[0]));
    // Only the length is compared here. Left-symmetric puts the parity of row 5 on the first
    // member (2 - 5 mod 3 = 0), so the altered byte of the second one is data and shows up in the
    // output.
    QCOMPARE(m_folder->read(QStringLiteral("Temp.img")).size(), ext4Volume().size());
}

void FoundLayoutTest::aStaleMemberIsLeftOutAndNamed()
{
    // The second member dropped out of the array: its data are old. The
    // layout found leaves it out and rebuilds its blocks from the others.
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array = volumes::parityArray(ext4Volume(), 3, 65536, 0,
                                                      volumes::Prefix::Zeros, "left-symmetric", 3);
    const QStringList paths = writeArray(array, *m_folder);
    // Same length, other content throughout: if the join read even one block of this file, the
    // comparison with the volume would fail.
    QVERIFY(m_folder->write(QStringLiteral("member1.img"),
                            QByteArray(static_cast<qsizetype>(array.owned[1]->size()), 'o')));
    // Index 1 is marked as missing, and the path of the file left out is passed beside it, since
    // the layout itself no longer holds that path. The row's text and the end message both name
    // it.
    m_window->takeLayout(parityLayout(paths, std::size_t{1}), paths[1].toStdString());
    QCOMPARE(m_window->FileList->item(1)->text(),
             QStringLiteral("(отсутствующий образ: вместо устаревшего %1)").arg(paths[1]));
    QVERIFY(quill::ui::isLostMember(m_window->FileList->item(1)));
    MessageBoxes dialogs;

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) == bytesOf(ext4Volume()));
    QCOMPARE(dialogs.texts.size(), 1);
    QVERIFY2(dialogs.texts[0].startsWith(QStringLiteral("Образ %1 устарел").arg(paths[1])),
             qPrintable(dialogs.texts[0]));
}

// The strings select the branch in the test below. A string that the branches do not know ends in
// the last one, which adds a lost member.
void FoundLayoutTest::anEditDropsTheFoundLayout_data()
{
    QTest::addColumn<QString>("edit");
    QTest::newRow("Add") << "add";
    QTest::newRow("Delete") << "delete";
    QTest::newRow("Up") << "up";
    QTest::newRow("Down") << "down";
    QTest::newRow("another block size") << "block";
    QTest::newRow("a lost member added") << "lost";
}

// Starts from a parity layout, makes one edit through the window's own controls, and checks that
// the layout is gone and that the join then treats the list as a plain striped set.
void FoundLayoutTest::anEditDropsTheFoundLayout()
{
    QFETCH(QString, edit);
    // Three members of 4 KiB blocks of their own byte each.
    QStringList paths;
    for (char c : {'a', 'b', 'c'}) {
        const QString name = QStringLiteral("%1.img").arg(QLatin1Char(c));
        QVERIFY(m_folder->write(name, QByteArray(8192, c)));
        paths << m_folder->filePath(name);
    }
    // Written for each row but listed by none at first; the Add edit picks it in the file dialog.
    QVERIFY(m_folder->write(QStringLiteral("d.img"), QByteArray(8192, 'd')));
    m_window->block->setCurrentIndex(3); // 4 кб
    m_window->takeLayout(parityLayout(paths, std::nullopt));
    // Unlike 512 KiB, 64 KiB is in the list, so taking the layout moves the box from index 3 to
    // 12.
    QCOMPARE(m_window->block->currentIndex(), 12); // 64 кб
    QVERIFY(m_window->foundLayout().has_value());
    MessageBoxes dialogs([](const QString&) { return QStringLiteral("Объединить как в списке"); });
    ModalAnswerer* fileDialog = nullptr;
    // Made just for the Add edit. It is declared out here so that it outlives the branch, because
    // its count is read through `fileDialog`.
    std::unique_ptr<ModalAnswerer> addAnswerer;

    if (edit == QStringLiteral("add")) {
        addAnswerer = std::make_unique<ModalAnswerer>([&](QDialog* dialog) {
            // Other modal dialogs are left alone; this answer fits the file dialog's name field
            // and nothing else.
            if (dialog != m_window->FileDlg)
                return;
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            field->setText(m_folder->filePath(QStringLiteral("d.img")));
            QTest::keyClick(field, Qt::Key_Return);
        });
        fileDialog = addAnswerer.get();
        QTest::mouseClick(m_window->Button2, Qt::LeftButton);
        QCOMPARE(fileDialog->dialogsSeen(), 1);
    } else if (edit == QStringLiteral("delete")) {
        m_window->FileList->setCurrentRow(2);
        QTest::mouseClick(m_window->Button3, Qt::LeftButton);
    } else if (edit == QStringLiteral("up")) {
        m_window->FileList->setCurrentRow(1);
        QTest::mouseClick(m_window->Button5, Qt::LeftButton);
    } else if (edit == QStringLiteral("down")) {
        m_window->FileList->setCurrentRow(0);
        QTest::mouseClick(m_window->Button6, Qt::LeftButton);
    } else if (edit == QStringLiteral("block")) {
        // Chosen as a user chooses: through the open list.
        m_window->block->setFocus();
        QTest::keyClick(m_window->block, Qt::Key_Up);
        QCOMPARE(m_window->block->currentIndex(), 11);
    } else {
        m_window->AddLostMemberAction->trigger();
    }

    // Both sides of the state are checked: the stored layout is empty, and the label says that it
    // was dropped instead of still describing it.
    QVERIFY(!m_window->foundLayout().has_value());
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("Раскладка по данным сброшена: RAID-0 в порядке списка"));
    if (edit == QStringLiteral("lost"))
        return; // a striped set with a member lost is another test's
    // Start joins the list as a striped set at the chosen size: with 4 KiB
    // blocks or 48 KiB ones, the output is as long as all members.
    m_window->block->setCurrentIndex(3);
    QTest::mouseClick(m_window->Button4, Qt::LeftButton);
    // Each file is 8192 bytes, so the length follows the rows left: 32768 after Add with four,
    // 16384 after Delete with two, 24576 after the other edits with three.
    QCOMPARE(m_folder->read(QStringLiteral("Temp.img")).size(), 8192 * m_window->FileList->count());
}

void FoundLayoutTest::theListsMenuAddsALostMemberRow()
{
    m_window->FileList->addItems({"a.img", "b.img"});
    QStringList offered;
    // The emit below comes back once the menu has closed, so the menu has to be worked from inside
    // its event loop. The timer does that, and must be running before the emit.
    QTimer menuWatcher;
    QObject::connect(&menuWatcher, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // No popup is open yet; the next tick looks again.
        if (menu == nullptr)
            return;
        // Stopped before the menu is worked, so that a further tick cannot record the entries
        // twice or trigger the action again.
        menuWatcher.stop();
        for (QAction* action : menu->actions())
            offered << action->text();
        // Taken by position; the comparison of `offered` below proves that the second entry is the
        // one meant.
        menu->actions().at(1)->trigger();
        // Triggering an action from code leaves its menu open. Closing it ends the menu's loop and
        // lets the test go on.
        menu->close();
    });
    menuWatcher.start(10);

    emit m_window->FileList->customContextMenuRequested(QPoint(10, 10));

    QCOMPARE(offered,
             (QStringList{"Определить порядок и размер блока", "Добавить отсутствующий образ"}));
    QCOMPARE(entriesOf(m_window->FileList),
             (QStringList{"a.img", "b.img", "(отсутствующий образ)"}));
    QVERIFY(quill::ui::isLostMember(m_window->FileList->item(2)));
    // The counter-check: an ordinary row must not pass for a lost member.
    QVERIFY(!quill::ui::isLostMember(m_window->FileList->item(1)));
}

QTEST_MAIN(FoundLayoutTest)
#include "FoundLayoutTest.moc"
