// The window as it is built: every control under its name with its text and
// place, the tab order, the hidden panel, and what stretches or moves when the
// window is resized.
#include "WidgetTestSupport.h"

#include "ui/Unit1.h"

#include <QTest>

#include <memory>

namespace {

// Compares a live TForm1 with tables of expected texts, rectangles, colours and tab stops, finding
// the controls by object name. The form is built and shown anew before every test row and
// destroyed after it, so a resize or a shown panel in one row can't affect the next. The lookup
// searches the whole tree below the form, panel children included, and gives null when no child
// has both the name and the requested type. Rectangles are relative to a control's parent, which
// matters for the controls inside the panel.
template <typename Control> Control* control(QWidget* form, const QString& name)
{
    return form->findChild<Control*>(name);
}

// Tries the types one after another, since qobject_cast gives null for a widget of another class.
// The list, the panel and the progress bar fall through to the empty string, which equals the ""
// in their rows.
QString textOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        return button->text();
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return edit->text();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        return combo->currentText();
    }
    return {};
}

} // namespace

class FormLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theWindowOpensAtItsPlaceWithA400By230ClientArea();
    void everyControlHasItsTextAndPlace_data();
    void everyControlHasItsTextAndPlace();
    void everyLabelEndsBeforeTheControlBesideIt_data();
    void everyLabelEndsBeforeTheControlBesideIt();
    void theBlockListOffersThirteenSizesWith8KbSelected();
    void theImageListIsEmptyUnsortedAndSingleSelection();
    void tabVisitsTheControlsInTheirOrder();
    void theShownPanelCoversEveryOtherControl();
    void thePanelLabelsFollowTheirTextKeepingTheirAnchoredEdge();
    void thePanelShowsItsSizesInTheirColours_data();
    void thePanelShowsItsSizesInTheirColours();
    void resizingStretchesAndMovesTheAnchoredControls_data();
    void resizingStretchesAndMovesTheAnchoredControls();
    void theWindowNeverStaysSmallerThan400By230_data();
    void theWindowNeverStaysSmallerThan400By230();

private:
    // The window writes its settings file when destroyed.
    std::unique_ptr<quill::testing::TempWorkingFolder> m_folder;
    // Declared after the folder and so destroyed before it: a form that is still alive at the end
    // can write its settings while the folder exists.
    std::unique_ptr<TForm1> m_form;
};

// Runs once for the class, so all forms share one folder and each later form loads the fields that
// the one before it saved. A test that edited PathE, FileName or block would therefore change what
// later rows find.
void FormLayoutTest::initTestCase()
{
    m_folder = std::make_unique<quill::testing::TempWorkingFolder>();
    QVERIFY(m_folder->isValid());
}

void FormLayoutTest::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    // Waiting until the window is on screen lets the geometry settle before a test reads it.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void FormLayoutTest::cleanup()
{
    // Destroying the form here, not at the next init(), makes sure that two forms never exist at
    // once; the global Form1 is compared with the current one.
    m_form.reset();
}

void FormLayoutTest::theWindowOpensAtItsPlaceWithA400By230ClientArea()
{
    // The global pointer has to name the form just built, not one from an earlier row.
    QCOMPARE(Form1, m_form.get());
    QCOMPARE(m_form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Quillomere"));
    // pos() includes the window frame while size() leaves it out, which is why the second value is
    // the client area.
    QCOMPARE(m_form->pos(), QPoint(471, 194));
    QCOMPARE(m_form->size(), QSize(400, 230));
}

// Controls in PPB are measured from the panel's corner, the others from the form's. Most right
// edges here follow from the margins: PB ends at 8 + 384 = 392 and Button7 at 317 + 75 = 392, both
// 8 short of 400.
void FormLayoutTest::everyControlHasItsTextAndPlace_data()
{
    // Labels take the width of their text; a width of 0 stands for that.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("place");
    // The row is named after its control, so a failure tells which one is wrong. Texts are read as
    // UTF-8 because they hold Cyrillic, names as Latin-1.
    const auto row = [](const char* name, const char* parent, const char* text, QRect place) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent)
                            << QString::fromUtf8(text) << place;
    };
    row("Label1", "Form1", "Каталог сохранения: ", {7, 10, 0, 15});
    row("PathE", "Form1", "", {128, 8, 240, 23});
    row("Button1", "Form1", "...", {372, 10, 24, 18});
    row("FileList", "Form1", "", {7, 88, 309, 105});
    row("Button2", "Form1", "Добавить", {321, 88, 75, 25});
    row("Button3", "Form1", "Удалить", {321, 112, 75, 25});
    row("Button4", "Form1", "Начать слияние дисков", {252, 201, 141, 25});
    row("block", "Form1", "8 кб", {128, 201, 89, 23});
    row("Label2", "Form1", "Слияние блоков по: ", {10, 206, 0, 15});
    row("Button5", "Form1", "Вверх", {321, 144, 75, 25});
    row("Button6", "Form1", "Вниз", {321, 168, 75, 25});
    row("Label3", "Form1", "Файлы образов в порядке чтения:", {10, 64, 0, 15});
    row("FileName", "Form1", "Temp.img", {168, 32, 200, 23});
    row("Label4", "Form1", "Название выходного файла:", {8, 33, 0, 15});
    // The panel has exactly the size of the client area, which is what lets it cover the other
    // controls when shown.
    row("PPB", "Form1", "", {0, 0, 400, 230});
    row("Label5", "PPB", "Финальный размер (в байтах):", {8, 24, 0, 15});
    row("SizeMax", "PPB", "0", {184, 24, 0, 15});
    row("Label7", "PPB", "Размер 1 образа (в байтах):", {26, 8, 0, 15});
    row("SizeOne", "PPB", "0", {184, 8, 0, 15});
    row("Label9", "PPB", "Текущий размер (в байтах):", {23, 40, 0, 15});
    row("SizeCurrent", "PPB", "0", {184, 40, 0, 15});
    row("Button7", "PPB", "Отменить", {317, 88, 75, 25});
    row("PB", "PPB", "", {8, 64, 384, 20});
}

void FormLayoutTest::everyControlHasItsTextAndPlace()
{
    QFETCH(QString, name);
    QFETCH(QString, parentName);
    QFETCH(QString, text);
    QFETCH(QRect, place);
    auto* widget = control<QWidget>(m_form.get(), name);
    QVERIFY(widget != nullptr);
    // Checked apart from the place, since the same numbers under another parent would mean another
    // spot on screen.
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(textOf(widget), text);
    // Only the width is taken from the widget; left, top and height stay fixed. With a hint of
    // 120, Label1's {7, 10, 0, 15} becomes {7, 10, 120, 15}.
    if (place.width() == 0) {
        place.setWidth(widget->sizeHint().width());
    }
    QCOMPARE(widget->geometry(), place);
}

void FormLayoutTest::everyLabelEndsBeforeTheControlBesideIt_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("beside");
    QTest::newRow("Label1, PathE") << "Label1"
                                   << "PathE";
    QTest::newRow("Label4, FileName") << "Label4"
                                      << "FileName";
    QTest::newRow("Label2, block") << "Label2"
                                   << "block";
    QTest::newRow("Label7, SizeOne") << "Label7"
                                     << "SizeOne";
    QTest::newRow("Label5, SizeMax") << "Label5"
                                     << "SizeMax";
    QTest::newRow("Label9, SizeCurrent") << "Label9"
                                         << "SizeCurrent";
}

// With the desktop's font the texts may be wider than they were drawn for; a
// label running under the field beside it would lose its end.
void FormLayoutTest::everyLabelEndsBeforeTheControlBesideIt()
{
    QFETCH(QString, label);
    QFETCH(QString, beside);
    const QWidget* text = control<QLabel>(m_form.get(), label);
    const QWidget* next = control<QWidget>(m_form.get(), beside);
    // right() is the last pixel inside the rectangle, x + width - 1, so a label may touch its
    // neighbour. Label1 starts at 7 and PathE at 128: a width of 121 ends at 127 and passes, 122
    // ends at 128 and fails.
    QVERIFY2(text->geometry().right() < next->geometry().left(),
             qPrintable(QStringLiteral("%1 ends at %2").arg(label).arg(text->geometry().right())));
}

void FormLayoutTest::theBlockListOffersThirteenSizesWith8KbSelected()
{
    QStringList items;
    for (int i = 0; i < m_form->block->count(); ++i) {
        items << m_form->block->itemText(i);
    }
    // The order counts as much as the texts, because the settings file stores the position:
    // inserting a size would change what a stored number selects.
    QCOMPARE(items, QString::fromUtf8("512 байт,1 кб,2 кб,4 кб,8 кб,12 кб,16 кб,20 кб,24 кб,"
                                      "28 кб,32 кб,48 кб,64 кб")
                        .split(QLatin1Char(',')));
    // Positions start at 0, so 4 is the fifth entry, 8 кб.
    QCOMPARE(m_form->block->currentIndex(), 4);
    QVERIFY(!m_form->block->isEditable());
}

void FormLayoutTest::theImageListIsEmptyUnsortedAndSingleSelection()
{
    QCOMPARE(m_form->FileList->count(), 0);
    QCOMPARE(m_form->FileList->selectionMode(), QAbstractItemView::SingleSelection);
    // Added in reverse alphabetical order on purpose: a sorting list would put /a.img into row 0.
    m_form->FileList->addItems({QStringLiteral("/b.img"), QStringLiteral("/a.img")});
    QCOMPARE(m_form->FileList->item(0)->text(), QStringLiteral("/b.img"));
}

void FormLayoutTest::tabVisitsTheControlsInTheirOrder()
{
    // Keyboard focus moves only within an active window, so the test waits for that first.
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    m_form->PathE->setFocus();
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Ten steps visit the nine other stops and come back to PathE, which proves that the order
    // closes into a ring with no stop left over.
    for (int step = 0; step < 10; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, QStringList({"PathE", "Button1", "FileList", "Button2", "Button3", "Button4",
                                   "block", "Button5", "Button6", "FileName", "PathE"}));
}

void FormLayoutTest::theShownPanelCoversEveryOtherControl()
{
    // The panel must start hidden, or it would cover the form from the beginning.
    QVERIFY(m_form->PPB->isHidden());
    QVERIFY(m_form->PB->isTextVisible());
    m_form->PPB->show();
    for (const char* name : {"PathE", "Button1", "FileList", "Button2", "Button3", "Button4",
                             "block", "Button5", "Button6", "FileName", "Label1", "Label3"}) {
        auto* other = control<QWidget>(m_form.get(), QString::fromLatin1(name));
        // childAt() gives the topmost visible child at a point. If the panel were lower in the
        // stacking order, the covered control itself would be found. The centres can be used as
        // they are because the listed controls are direct children of the form.
        QWidget* hit = m_form->childAt(other->geometry().center());
        // The hit may be a control inside the panel instead of the panel itself; both mean that
        // the point is covered.
        QVERIFY2(hit == m_form->PPB || m_form->PPB->isAncestorOf(hit), name);
    }
}

void FormLayoutTest::thePanelLabelsFollowTheirTextKeepingTheirAnchoredEdge()
{
    m_form->PPB->show();
    // Both new texts are longer than one digit, so the labels have to grow.
    m_form->SizeMax->setText(QStringLiteral("1099511627776"));
    m_form->Prc->setText(QStringLiteral("23.30%"));
    // Qt tells the panel of a changed text through a posted event; a join's
    // checkpoint processes it.
    QCoreApplication::processEvents();

    // The left edge stays at 184 and the growth goes to the right.
    QCOMPARE(m_form->SizeMax->geometry(), QRect(184, 24, m_form->SizeMax->sizeHint().width(), 15));
    // The line above only ties the width to the size hint; this adds a lower bound of its own.
    QVERIFY(m_form->SizeMax->width() > 6);
    const int prcWidth = m_form->Prc->sizeHint().width();
    // Here the right edge stays at 392 and the label grows to the left: a width of 40 puts x at
    // 352.
    QCOMPARE(m_form->Prc->geometry(), QRect(392 - prcWidth, 44, prcWidth, 15));
}

void FormLayoutTest::thePanelShowsItsSizesInTheirColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("SizeMax blue") << "SizeMax" << QColor(0, 0, 255);
    QTest::newRow("SizeOne green") << "SizeOne" << QColor(0, 128, 0);
    QTest::newRow("SizeCurrent olive") << "SizeCurrent" << QColor(128, 128, 0);
}

void FormLayoutTest::thePanelShowsItsSizesInTheirColours()
{
    QFETCH(QString, name);
    QFETCH(QColor, colour);
    // WindowText is the palette role in which a QLabel draws its text.
    QCOMPARE(control<QLabel>(m_form.get(), name)->palette().color(QPalette::WindowText), colour);
}

void FormLayoutTest::resizingStretchesAndMovesTheAnchoredControls_data()
{
    // The change of each control's rectangle when the window grows by 200 by 170.
    QTest::addColumn<QString>("name");
    // A QRect serves as four plain numbers here and isn't a place on screen.
    QTest::addColumn<QRect>("change"); // dx, dy, dwidth, dheight
    QTest::newRow("PathE stretches") << "PathE" << QRect(0, 0, 200, 0);
    QTest::newRow("FileName stretches") << "FileName" << QRect(0, 0, 200, 0);
    // A changed size with an unchanged position means that both opposite edges follow the window:
    // FileList goes from 309 by 105 to 509 by 275.
    QTest::newRow("FileList stretches both ways") << "FileList" << QRect(0, 0, 200, 170);
    QTest::newRow("Button1 moves right") << "Button1" << QRect(200, 0, 0, 0);
    QTest::newRow("Button2 moves right") << "Button2" << QRect(200, 0, 0, 0);
    QTest::newRow("Button6 moves right") << "Button6" << QRect(200, 0, 0, 0);
    // A changed position with an unchanged size means that the control hangs on the far edges:
    // Button4 goes from (252, 201) to (452, 371).
    QTest::newRow("Button4 moves right and down") << "Button4" << QRect(200, 170, 0, 0);
    QTest::newRow("block moves down") << "block" << QRect(0, 170, 0, 0);
    QTest::newRow("Label2 moves down") << "Label2" << QRect(0, 170, 0, 0);
    QTest::newRow("Label3 stays") << "Label3" << QRect(0, 0, 0, 0);
    QTest::newRow("PPB fills the client area") << "PPB" << QRect(0, 0, 200, 170);
    // PB's parent is the panel, so this row also needs the panel itself to have grown by 200.
    QTest::newRow("PB stretches") << "PB" << QRect(0, 0, 200, 0);
    QTest::newRow("Button7 moves right") << "Button7" << QRect(200, 0, 0, 0);
    QTest::newRow("Prc moves right") << "Prc" << QRect(200, 0, 0, 0);
    QTest::newRow("SizeMax stays") << "SizeMax" << QRect(0, 0, 0, 0);
}

void FormLayoutTest::resizingStretchesAndMovesTheAnchoredControls()
{
    QFETCH(QString, name);
    QFETCH(QRect, change);
    auto* widget = control<QWidget>(m_form.get(), name);
    QVERIFY(widget != nullptr);
    // Taken before the resize, while the form still has the 400 by 230 it opened with.
    const QRect before = widget->geometry();
    m_form->resize(600, 400);
    // Without this check a resize that had no effect would let the rows that expect no change
    // pass.
    QCOMPARE(m_form->size(), QSize(600, 400));
    // The panel's controls are placed when it is shown, as at a join's start.
    m_form->PPB->show();
    const QRect after = widget->geometry();
    // For PathE, {128, 8, 240, 23} becomes {128, 8, 440, 23}, which gives (0, 0, 200, 0).
    QCOMPARE(QRect(after.x() - before.x(), after.y() - before.y(), after.width() - before.width(),
                   after.height() - before.height()),
             change);
}

// Each dimension is limited on its own: 640 by 100 keeps its width and only the height is raised
// to 230. The last row is one pixel above both limits and must stay untouched.
void FormLayoutTest::theWindowNeverStaysSmallerThan400By230_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("kept");
    QTest::newRow("both too small") << QSize(120, 80) << QSize(400, 230);
    QTest::newRow("too low") << QSize(640, 100) << QSize(640, 230);
    QTest::newRow("too narrow") << QSize(300, 500) << QSize(400, 500);
    QTest::newRow("larger is kept") << QSize(401, 231) << QSize(401, 231);
}

void FormLayoutTest::theWindowNeverStaysSmallerThan400By230()
{
    QFETCH(QSize, asked);
    QFETCH(QSize, kept);
    m_form->resize(asked);
    // Compared directly after the call, with no event processing between, so the limit has to hold
    // at once.
    QCOMPARE(m_form->size(), kept);
}

QTEST_MAIN(FormLayoutTest)
#include "FormLayoutTest.moc"
