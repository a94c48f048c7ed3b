// The command that finds the images' order and block size from their data,
// run from the real window on members of volumes striped here: each way its
// answer can go, and both ways to reach it.
#include "ModalAnswerer.h"
#include "WidgetTestSupport.h"

#include "tests/detect/TestArrays.h"
#include "tests/detect/TestVolumes.h"
#include "ui/LayoutDetection.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using quill::testing::buttonWithText;
using quill::testing::ModalAnswerer;
using quill::testing::TempWorkingFolder;
namespace volumes = quill::detect::test;

namespace {

const std::filesystem::path Scratch = std::filesystem::path(QUILL_TEST_SCRATCH) / "volumes";

const volumes::VolumeImage& volumeOf(const std::string& kind)
{
    static std::map<std::string, std::unique_ptr<volumes::VolumeImage>> made;
    auto& volume = made[kind];
    if (!volume)
        volume = volumes::makeVolume(kind, kind == "random" ? 32 : 48, Scratch);
    return *volume;
}

// Members of `kind` striped at `blockSize` after `offset`, written to files
// and listed in the window last first.
QStringList listMembersReversed(TForm1& window, const TempWorkingFolder& folder,
                                const std::string& kind, int count, std::int64_t blockSize,
                                std::int64_t offset = 0)
{
    const volumes::VolumeImage* volume = &volumeOf(kind);
    QStringList inOrder;
    for (int i = 0; i < count; ++i) {
        const QString path = folder.filePath(QStringLiteral("member%1.img").arg(i));
        const volumes::StripedMember member(*volume, static_cast<std::size_t>(i),
                                            static_cast<std::size_t>(count), blockSize, offset,
                                            volumes::Prefix::Zeros, path.toStdString());
        volumes::writeMember(member, path.toStdString());
        inOrder << path;
    }
    window.FileList->clear();
    for (auto entry = inOrder.rbegin(); entry != inOrder.rend(); ++entry)
        window.FileList->addItem(*entry);
    return inOrder;
}

QStringList entriesOf(const QListWidget* list)
{
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries << list->item(row)->text();
    return entries;
}

// Answers the report with the button `answer`; a progress dialog is left alone.
struct Report {
    explicit Report(QString answer)
        : answerer([this, answer](QDialog* dialog) {
              auto* box = qobject_cast<QMessageBox*>(dialog);
              if (box == nullptr)
                  return;
              text = box->text();
              for (QAbstractButton* button : box->buttons())
                  buttons << button->text();
              if (QPushButton* button = buttonWithText(dialog, answer))
                  button->click();
              else
                  dialog->reject();
          })
    {
    }
    QString text;
    QStringList buttons;
    ModalAnswerer answerer;
};

void pressCtrlD(TForm1& window)
{
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
}

} // namespace

class DetectLayoutCommandTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_folder = std::make_unique<TempWorkingFolder>();
        m_window = std::make_unique<TForm1>();
        m_window->show();
    }
    void cleanup()
    {
        m_window.reset();
        m_folder.reset();
    }

    void okOrdersTheListAndSelectsTheBlockSize();
    void cancelChangesNothing();
    void aSizeTheWindowLacksIsJoinedAsFound();
    void nothingDecidedSaysSoAndChangesNothing();
    void theListsContextMenuOffersTheCommand();
    void aLongDetectionShowsItsProgressAndCancelStopsIt();
    void startAsksWhenTheDataContradictTheList_data();
    void startAsksWhenTheDataContradictTheList();
    void startAsksNothingWhenTheDataAgree();
    void startNamesTheRangesLeftToZeros();
    void startAsksBeforeJoiningAParityArrayAsStriped();

private:
    std::unique_ptr<TempWorkingFolder> m_folder;
    std::unique_ptr<TForm1> m_window;
};

void DetectLayoutCommandTest::okOrdersTheListAndSelectsTheBlockSize()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("OK"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 16 кб")), qPrintable(report.text));
    QVERIFY(report.text.contains(QStringLiteral("Основания:")));
    QCOMPARE(report.buttons, (QStringList{"OK", "Отмена"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    QCOMPARE(m_window->block->currentText(), QStringLiteral("16 кб"));
}

void DetectLayoutCommandTest::cancelChangesNothing()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    listMembersReversed(*m_window, *m_folder, "ext4", 2, 4096);
    const QStringList listed = entriesOf(m_window->FileList);
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("Отмена"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 4 кб")), qPrintable(report.text));
    QCOMPARE(entriesOf(m_window->FileList), listed);
    QCOMPARE(m_window->block->currentIndex(), 0);
}

void DetectLayoutCommandTest::aSizeTheWindowLacksIsJoinedAsFound()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 2, 3072);
    m_window->PathE->setText(m_folder->path());
    Report report(QStringLiteral("OK"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.contains(QStringLiteral("Размер блока: 3 кб")), qPrintable(report.text));
    QVERIFY2(report.text.contains(QStringLiteral("Нажмите OK, чтобы объединить образы по этой "
                                                 "раскладке: RAID-0, блок 3 кб")),
             qPrintable(report.text));
    QVERIFY(!report.text.contains(QStringLiteral("quillomere-join")));
    QCOMPARE(report.buttons, (QStringList{"OK", "Отмена"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-0, блок 3 кб, смещение 0 байт"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    const volumes::VolumeImage& volume = volumeOf("ext4");
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::nothingDecidedSaysSoAndChangesNothing()
{
    listMembersReversed(*m_window, *m_folder, "random", 2, 65536);
    const QStringList listed = entriesOf(m_window->FileList);
    const int blockBefore = m_window->block->currentIndex();
    Report report(QStringLiteral("Закрыть"));

    pressCtrlD(*m_window);

    QVERIFY2(report.text.startsWith(
                 QStringLiteral("Порядок образов и размер блока по данным определить не удалось")),
             qPrintable(report.text));
    QCOMPARE(report.buttons, QStringList{"Закрыть"});
    QCOMPARE(entriesOf(m_window->FileList), listed);
    QCOMPARE(m_window->block->currentIndex(), blockBefore);
}

void DetectLayoutCommandTest::theListsContextMenuOffersTheCommand()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 2, 8192);
    m_window->block->setCurrentIndex(0);
    Report report(QStringLiteral("OK"));
    QStringList offered;
    QTimer menuWatcher;
    QObject::connect(&menuWatcher, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr)
            return;
        menuWatcher.stop();
        for (QAction* action : menu->actions())
            offered << action->text();
        menu->actions().first()->trigger();
        menu->close();
    });
    menuWatcher.start(10);

    emit m_window->FileList->customContextMenuRequested(QPoint(10, 10));

    QCOMPARE(offered,
             (QStringList{"Определить порядок и размер блока", "Добавить отсутствующий образ"}));
    QCOMPARE(entriesOf(m_window->FileList), inOrder);
    QCOMPARE(m_window->block->currentText(), QStringLiteral("8 кб"));
}

void DetectLayoutCommandTest::aLongDetectionShowsItsProgressAndCancelStopsIt()
{
    // Reports its progress until it is stopped, as a detection on slow
    // members does.
    std::atomic<bool> stopped{false};
    const quill::ui::LayoutDetector endless = [&](const std::vector<std::string>&,
                                                  const quill::detect::Progress& progress) {
        try {
            for (;;) {
                progress("reading", 0.25);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (...) {
            stopped = true;
            throw;
        }
        return quill::detect::Detection{};
    };
    QString shown;
    QString title;
    ModalAnswerer answerer([&](QDialog* dialog) {
        auto* progress = qobject_cast<QProgressDialog*>(dialog);
        if (progress == nullptr) {
            dialog->reject();
            return;
        }
        shown = progress->labelText();
        title = progress->windowTitle();
        buttonWithText(dialog, QStringLiteral("Отменить"))->click();
    });

    const auto found = quill::ui::detectWithProgress(m_window.get(), {"a.img", "b.img"}, endless);

    QVERIFY(!found.has_value());
    QVERIFY(stopped);
    QCOMPARE(shown, QStringLiteral("Определение порядка и размера блока…"));
    // Not the report's title: scripts wait for the report by it.
    QCOMPARE(title, QStringLiteral("Quillomere — определение раскладки"));
    QCOMPARE(answerer.dialogsSeen(), 1);
}

void DetectLayoutCommandTest::startAsksWhenTheDataContradictTheList_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("join with the layout found") << "Объединить в найденном порядке";
    QTest::newRow("join as listed") << "Объединить как в списке";
    QTest::newRow("go back") << "Вернуться";
}

void DetectLayoutCommandTest::startAsksWhenTheDataContradictTheList()
{
#ifdef QUILL_SANITIZED
    QSKIP("Start's look at the data has a second to answer, which a sanitized build does not "
          "keep to; the plain build runs this");
#endif
    QFETCH(QString, answer);
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    const QStringList listed = entriesOf(m_window->FileList);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6); // 16 кб: only the order is wrong
    Report report(answer);

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY2(report.text.startsWith(
                 QStringLiteral("Данные образов говорят о другом порядке или размере блока")),
             qPrintable(report.text));
    QCOMPARE(report.buttons, (QStringList{"Объединить как в списке",
                                          "Объединить в найденном порядке", "Вернуться"}));
    const QByteArray output = m_folder->read(QStringLiteral("Temp.img"));
    const volumes::VolumeImage& volume = volumeOf("ext4");
    const QByteArray joinedVolume(reinterpret_cast<const char*>(volume.data()),
                                  static_cast<qsizetype>(volume.size()));
    if (answer == QStringLiteral("Вернуться")) {
        QVERIFY(output.isNull());
        QCOMPARE(entriesOf(m_window->FileList), listed);
    } else if (answer == QStringLiteral("Объединить как в списке")) {
        QCOMPARE(output.size(), joinedVolume.size());
        QVERIFY(output != joinedVolume);
        QCOMPARE(entriesOf(m_window->FileList), listed);
    } else {
        QVERIFY(output == joinedVolume);
        QCOMPARE(entriesOf(m_window->FileList), inOrder);
        QCOMPARE(m_window->block->currentText(), QStringLiteral("16 кб"));
    }
    QVERIFY(m_window->PPB->isHidden());
}

void DetectLayoutCommandTest::startAsksNothingWhenTheDataAgree()
{
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const QStringList inOrder = listMembersReversed(*m_window, *m_folder, "ext4", 3, 16384);
    m_window->FileList->clear();
    m_window->FileList->addItems(inOrder);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6);
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QCOMPARE(report.answerer.dialogsSeen(), 0);
    const volumes::VolumeImage& volume = volumeOf("ext4");
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::startAsksBeforeJoiningAParityArrayAsStriped()
{
    // Listed in their order with their block size, RAID-5 members would be
    // joined as stripes with every parity block in the image: Start says
    // what they are and offers to join them as what they are.
#ifdef QUILL_SANITIZED
    QSKIP("Start's look at the data has a second to answer, which a sanitized build does not "
          "keep to; the plain build runs this");
#endif
    if (!volumes::canMake("ext4"))
        QSKIP("mke2fs is not installed");
    const volumes::Array array = volumes::parityArray(volumeOf("ext4"), 3, 16384, 0,
                                                      volumes::Prefix::Zeros, "left-symmetric", 3);
    QStringList inOrder;
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        const QString path = m_folder->filePath(QStringLiteral("member%1.img").arg(i));
        volumes::writeMember(*array.owned[i], path.toStdString());
        inOrder << path;
    }
    m_window->FileList->clear();
    m_window->FileList->addItems(inOrder);
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(6); // 16 кб
    QStringList texts;
    ModalAnswerer answerer([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (box == nullptr)
            return;
        texts << box->text();
        QPushButton* found =
            buttonWithText(dialog, QStringLiteral("Объединить в найденном порядке"));
        (found != nullptr ? found : buttonWithText(dialog, QStringLiteral("Закрыть")))->click();
    });

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    QVERIFY(!texts.isEmpty());
    QVERIFY2(texts[0].contains(QStringLiteral("Это массив RAID-5 (чётность, раскладка "
                                              "left-symmetric)")),
             qPrintable(texts[0]));
    QCOMPARE(m_window->FoundLayout->text(),
             QStringLiteral("По данным: RAID-5 left-symmetric, блок 16 кб, смещение 0 байт"));
    // 48 MiB in rows of 32 KiB: the parity checked and found right.
    QCOMPARE(texts.size(), 2);
    QVERIFY2(
        texts[1].contains(QStringLiteral("Чётность проверена: совпадает во всех 1536 строках")),
        qPrintable(texts[1]));
    const volumes::VolumeImage& volume = volumeOf("ext4");
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")) ==
            QByteArray(reinterpret_cast<const char*>(volume.data()),
                       static_cast<qsizetype>(volume.size())));
}

void DetectLayoutCommandTest::startNamesTheRangesLeftToZeros()
{
    // Plain bytes: nothing to detect, only the lengths to tell. The middle
    // member lacks 412 bytes of its last block, which the third one follows.
    const QList<QPair<QString, qsizetype>> members{
        {"first.img", 2048}, {"middle.img", 3 * 512 + 100}, {"last.img", 2048}};
    for (const auto& [name, size] : members) {
        QVERIFY(m_folder->write(name, QByteArray(size, 'x')));
        m_window->FileList->addItem(m_folder->filePath(name));
    }
    m_window->PathE->setText(m_folder->path());
    m_window->block->setCurrentIndex(0); // 512 байт
    Report report(QStringLiteral("Вернуться"));

    QTest::mouseClick(m_window->Button4, Qt::LeftButton);

    // Stripe 3 starts at 3 * 1536; the middle block at 512 after it.
    QVERIFY2(report.text.contains(QStringLiteral("%1 (412 байт нулей):\n  байты с 5220 по 5631\n")
                                      .arg(m_folder->filePath(QStringLiteral("middle.img")))),
             qPrintable(report.text));
    QVERIFY(!report.text.contains(QStringLiteral("Данные образов")));
    QCOMPARE(report.buttons, (QStringList{"Объединить как в списке", "Вернуться"}));
    QVERIFY(m_folder->read(QStringLiteral("Temp.img")).isNull());
}

QTEST_MAIN(DetectLayoutCommandTest)
#include "DetectLayoutCommandTest.moc"
