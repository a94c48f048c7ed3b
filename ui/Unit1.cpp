/*
 * Builds the main window from fixed rectangles drawn for a client area of 400 by 230, connects its
 * controls to their handlers and carries three field values between the window and the settings
 * file. Construction runs in a set order: the controls come first because the progress panel's
 * labels need their frame as parent, and the settings are loaded last because they read and fill
 * finished fields. Destruction saves those fields while they still exist. The first window built
 * is shared through a global pointer, which the resize handler works on. Button clicks, the
 * detection action, the list's menu and the resize, load and save steps run inside the
 * application's guard.
 */
#include "ui/Unit1.h"

#include "app/Application.h"
#include "join/BlockSizes.h"
#include "settings/Settings.h"
#include "ui/Anchors.h"
#include "ui/NameDelegate.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <iterator>
#include <utility>

TForm1* Form1 = nullptr;

namespace {

using namespace quill::ui;

// The design size serves as initial size, minimum size and reference for both placers, so the
// rectangles below are only right together with it.
constexpr int ClientWidth = 400;
constexpr int ClientHeight = 230;
constexpr QSize ClientSize(ClientWidth, ClientHeight);

// Sets of edges handed to place() beside a control's design rectangle; each is a bit mask joined
// with "|".
constexpr unsigned TopLeft = AnchorTop | AnchorLeft;
constexpr unsigned TopLeftRight = AnchorTop | AnchorLeft | AnchorRight;
constexpr unsigned TopRight = AnchorTop | AnchorRight;
constexpr unsigned LeftBottom = AnchorLeft | AnchorBottom;
constexpr unsigned RightBottom = AnchorRight | AnchorBottom;
constexpr unsigned AllEdges = AnchorTop | AnchorLeft | AnchorRight | AnchorBottom;

// The parent given here owns the control and deletes it, so the pointers kept in the window are
// never deleted by hand. The name goes through QLatin1String and must stay plain ASCII.
template <typename Control> Control* makeControl(QWidget* parent, const char* name)
{
    auto* control = new Control(parent);
    control->setObjectName(QLatin1String(name));
    return control;
}

// The captions are UTF-8 literals with Cyrillic text, hence fromUtf8; the name goes the Latin-1
// way in makeControl.
QLabel* createLabel(QWidget* parent, const char* name, const char* text)
{
    auto* label = makeControl<QLabel>(parent, name);
    label->setText(QString::fromUtf8(text));
    return label;
}

QPushButton* createButton(QWidget* parent, const char* name, const char* text)
{
    auto* button = makeControl<QPushButton>(parent, name);
    button->setText(QString::fromUtf8(text));
    return button;
}

// Changes a copy of the label's palette and sets it back, so only the text colour differs and the
// other roles stay.
void setTextColour(QLabel* label, QColor colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// "*.*" is the pattern the filter's text names, but on this system it would
// hide every file without a dot in its name (disk1, sdb), so the dialog's
// model is told to show every file whatever filter Qt applies.
void showEveryFile(QFileDialog* dialog)
{
    if (auto* model = dialog->findChild<QFileSystemModel*>()) {
        model->setNameFilters({QStringLiteral("*")});
    }
}

// The places of the controls were drawn for a font in which every label fits
// its designed width; the desktop's default font is often wider (DejaVu Sans
// is), and a label would then run under the field beside it. The window keeps
// the default family and takes the largest size at which the labels fit.
QFont fontFittingDesign(QFont font)
{
    // Each width repeats the one in the label's rectangle in createControls or
    // createProgressPanel, such as 116 for Label1 and 187 for Label3. A changed caption or
    // rectangle has to be changed here too.
    static const std::pair<const char*, int> widestTexts[] = {
        {"Каталог сохранения: ", 116},         {"Название выходного файла:", 155},
        {"Слияние блоков по: ", 114},          {"Файлы образов в порядке чтения:", 187},
        {"Финальный размер (в байтах):", 167},
    };
    constexpr int SmallestPixelSize = 8;
    // QFontInfo gives the pixel size of the font really in use; QFont::pixelSize() would be -1 for
    // a font set in points.
    int pixelSize = QFontInfo(font).pixelSize();
    // Takes the font by reference, so each call measures the size the loop has just set.
    const auto fits = [&font] {
        const QFontMetrics metrics(font);
        return std::all_of(std::begin(widestTexts), std::end(widestTexts), [&](const auto& text) {
            return metrics.horizontalAdvance(QString::fromUtf8(text.first)) <= text.second;
        });
    };
    // Goes down one pixel at a time: from 11 it tries 10, 9 and 8 and stops at the first that
    // fits. At 8 it ends even if a label is still too wide. A font that fits from the start is
    // returned unchanged.
    while (!fits() && pixelSize > SmallestPixelSize) {
        font.setPixelSize(--pixelSize);
    }
    return font;
}

// Used both for the defaults before loading and for the values saved. The block comes from
// blockToRemember(), not from the combo box, whose index may have been set by a found layout.
quill::settings::WindowSettings fieldValues(const TForm1& form)
{
    quill::settings::WindowSettings values;
    values.path = form.PathE->text().toStdString();
    values.resultFileName = form.FileName->text().toStdString();
    values.block = form.blockToRemember();
    return values;
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    // Set before any control exists, so code that runs during construction already finds the
    // window. A later TForm1 leaves the pointer alone.
    if (Form1 == nullptr) {
        Form1 = this;
    }
    if (auto* application = quill::app::Application::current()) {
        application->adoptMainWindow(this);
    }
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quillomere"));
    // Qt places a top-level window's frame with move() and sizes its client
    // area with resize().
    move(471, 194);
    resize(ClientSize);
    setMinimumSize(ClientSize);
    // Child widgets inherit the window's font, so this one call covers the labels whose widths
    // were measured.
    setFont(fontFittingDesign(font()));

    createControls();
    createProgressPanel();
    createDialogs();
    connectHandlers();
    createFoundLayoutControls();

    quill::app::guarded([this] { FormCreate(); });
}

// Qt deletes the child controls only after this body has run, in the base class destructor, so
// FormDestroy can still read the fields.
TForm1::~TForm1()
{
    quill::app::guarded([this] { FormDestroy(); });
    // A window other than the one in Form1 must not clear the pointer when it goes.
    if (Form1 == this) {
        Form1 = nullptr;
    }
}

void TForm1::createControls()
{
    // Rectangles are x, y, width and height within the design area. The list, for example, ends at
    // 7 + 309 = 316, five pixels before the buttons at 321, and its bottom at 88 + 105 = 193
    // matches that of Button6 at 168 + 25.
    auto* placer = new AnchorPlacer(this, ClientSize);

    Label1 = createLabel(this, "Label1", "Каталог сохранения: ");
    placer->place(Label1, {7, 10, 116, 15}, TopLeft, true);
    PathE = makeControl<QLineEdit>(this, "PathE");
    placer->place(PathE, {128, 8, 240, 23}, TopLeftRight);
    Button1 = createButton(this, "Button1", "...");
    placer->place(Button1, {372, 10, 24, 18}, TopRight);
    FileList = makeControl<QListWidget>(this, "FileList");
    FileList->setSelectionMode(QAbstractItemView::SingleSelection);
    // The row order is the order in which the images are read, so the list must never sort itself.
    FileList->setSortingEnabled(false);
    // One line per member, and the end of a long name in view.
    FileList->setItemDelegate(new NameDelegate(FileList));
    FileList->setTextElideMode(Qt::ElideLeft);
    FileList->setWordWrap(false);
    placer->place(FileList, {7, 88, 309, 105}, AllEdges);
    Button2 = createButton(this, "Button2", "Добавить");
    placer->place(Button2, {321, 88, 75, 25}, TopRight);
    Button3 = createButton(this, "Button3", "Удалить");
    placer->place(Button3, {321, 112, 75, 25}, TopRight);
    Button4 = createButton(this, "Button4", "Начать слияние дисков");
    placer->place(Button4, {252, 201, 141, 25}, RightBottom);
    block = makeControl<QComboBox>(this, "block");
    block->setEditable(false);
    // "512 байт", then whole KiB: "1 кб" ... "64 кб".
    for (const std::int32_t bytes : quill::join::BlockSizes) {
        // Items follow the order of BlockSizes, so an index in the combo box is also an index in
        // that table. The settings store this index, and reordering the table would change what a
        // saved one means.
        block->addItem(bytes < 1024 ? QStringLiteral("%1 байт").arg(bytes)
                                    : QStringLiteral("%1 кб").arg(bytes / 1024));
    }
    block->setCurrentIndex(quill::join::InitialBlockIndex);
    placer->place(block, {128, 201, 89, 23}, LeftBottom);
    Label2 = createLabel(this, "Label2", "Слияние блоков по: ");
    placer->place(Label2, {10, 206, 114, 15}, LeftBottom, true);
    Button5 = createButton(this, "Button5", "Вверх");
    placer->place(Button5, {321, 144, 75, 25}, TopRight);
    Button6 = createButton(this, "Button6", "Вниз");
    placer->place(Button6, {321, 168, 75, 25}, TopRight);
    Label3 = createLabel(this, "Label3", "Файлы образов в порядке чтения:");
    placer->place(Label3, {10, 64, 187, 15}, TopLeft, true);
    FileName = makeControl<QLineEdit>(this, "FileName");
    FileName->setText(QStringLiteral("Temp.img"));
    placer->place(FileName, {168, 32, 200, 23}, TopLeftRight);
    Label4 = createLabel(this, "Label4", "Название выходного файла:");
    placer->place(Label4, {8, 33, 155, 15}, TopLeft, true);

    // Created last, so that it lies above every other control when shown.
    PPB = makeControl<QFrame>(this, "PPB");
    PPB->setFrameStyle(QFrame::Panel | QFrame::Raised);
    // Without its own background the frame would let the controls beneath it show through.
    PPB->setAutoFillBackground(true);
    placer->place(PPB, {0, 0, ClientWidth, ClientHeight}, AllEdges);
    PPB->hide();

    // Each call puts the second control right after the first, so the calls have to follow the
    // chain from start to end.
    QWidget::setTabOrder(PathE, Button1);
    QWidget::setTabOrder(Button1, FileList);
    QWidget::setTabOrder(FileList, Button2);
    QWidget::setTabOrder(Button2, Button3);
    QWidget::setTabOrder(Button3, Button4);
    QWidget::setTabOrder(Button4, block);
    QWidget::setTabOrder(block, Button5);
    QWidget::setTabOrder(Button5, Button6);
    QWidget::setTabOrder(Button6, FileName);
}

void TForm1::createProgressPanel()
{
    // The panel has its own placer because its controls are placed relative to PPB. The design
    // size is the same, as the panel covers the whole client area.
    auto* placer = new AnchorPlacer(PPB, ClientSize);

    Label5 = createLabel(PPB, "Label5", "Финальный размер (в байтах):");
    placer->place(Label5, {8, 24, 167, 15}, TopLeft, true);
    SizeMax = createLabel(PPB, "SizeMax", "0");
    setTextColour(SizeMax, QColor(0, 0, 255));
    placer->place(SizeMax, {184, 24, 6, 15}, TopLeft, true);
    // The three captions end at the same x: 26 + 149, 8 + 167 and 23 + 152 are all 175, and the
    // values start at 184. Rows lie 16 pixels apart, with this one on top although it is created
    // second.
    Label7 = createLabel(PPB, "Label7", "Размер 1 образа (в байтах):");
    placer->place(Label7, {26, 8, 149, 15}, TopLeft, true);
    SizeOne = createLabel(PPB, "SizeOne", "0");
    setTextColour(SizeOne, QColor(0, 128, 0));
    placer->place(SizeOne, {184, 8, 6, 15}, TopLeft, true);
    Label9 = createLabel(PPB, "Label9", "Текущий размер (в байтах):");
    placer->place(Label9, {23, 40, 152, 15}, TopLeft, true);
    SizeCurrent = createLabel(PPB, "SizeCurrent", "0");
    setTextColour(SizeCurrent, QColor(128, 128, 0));
    placer->place(SizeCurrent, {184, 40, 6, 15}, TopLeft, true);
    Button7 = createButton(PPB, "Button7", "Отменить");
    placer->place(Button7, {317, 88, 75, 25}, TopRight);
    PB = makeControl<QProgressBar>(PPB, "PB");
    // The bar counts in percent, from 0 to 100.
    PB->setRange(0, 100);
    PB->setValue(0);
    PB->setTextVisible(true);
    placer->place(PB, {8, 64, 384, 20}, TopLeftRight);
    Prc = createLabel(PPB, "Prc", "0%");
    placer->place(Prc, {376, 44, 16, 15}, TopRight, true);

    QWidget::setTabOrder(Button7, PB);
}

void TForm1::createDialogs()
{
    FileDlg = makeControl<PathDialog>(this, "FileDlg");
    // Qt's own dialog is needed, not the desktop's: showEveryFile looks for the file model among
    // the dialog's children, and a native dialog does not show its files through that model.
    FileDlg->setOption(QFileDialog::DontUseNativeDialog);
    FileDlg->setFileMode(QFileDialog::ExistingFiles);
    FileDlg->setViewMode(QFileDialog::Detail);
    FileDlg->setSizeGripEnabled(true);
    FileDlg->setWindowTitle(QStringLiteral("Open existing file"));
    FileDlg->setNameFilter(QStringLiteral("All files (*.*)"));
    // Has to come after setNameFilter, which puts "*.*" into the model.
    showEveryFile(FileDlg);
    // Picking a filter makes Qt set the model's patterns again, so the override is repeated each
    // time.
    connect(FileDlg, &QFileDialog::filterSelected, FileDlg, [this] { showEveryFile(FileDlg); });
    // The images are only met when a join opens them.
    FileDlg->acceptMissingFiles();

    DirDlg = makeControl<PathDialog>(this, "DirDlg");
    DirDlg->setOption(QFileDialog::DontUseNativeDialog);
    DirDlg->setFileMode(QFileDialog::Directory);
    // Qt honours this option only in Directory mode, which is set just above.
    DirDlg->setOption(QFileDialog::ShowDirsOnly);
    DirDlg->setSizeGripEnabled(true);
    DirDlg->setWindowTitle(QStringLiteral("Select Directory"));
}

void TForm1::connectHandlers()
{
    // Connects a button to a member function with the guard around the call, so no handler has to
    // catch exceptions itself. A new button should be connected through it too.
    const auto bind = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { quill::app::guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(Button1, &TForm1::Button1Click);
    bind(Button2, &TForm1::Button2Click);
    bind(Button3, &TForm1::Button3Click);
    bind(Button4, &TForm1::Button4Click);
    bind(Button5, &TForm1::Button5Click);
    bind(Button6, &TForm1::Button6Click);
    bind(Button7, &TForm1::Button7Click);

    // An addition of its own: no control moves or changes for it.
    DetectLayoutAction = new QAction(QStringLiteral("Определить порядок и размер блока"), this);
    DetectLayoutAction->setObjectName(QStringLiteral("DetectLayoutAction"));
    DetectLayoutAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    // The shortcut works whichever control of the window has the focus.
    DetectLayoutAction->setShortcutContext(Qt::WindowShortcut);
    // A shortcut is live only while its action belongs to a widget; the context menu exists just
    // while it is open, so the window holds the action.
    addAction(DetectLayoutAction);
    connect(DetectLayoutAction, &QAction::triggered, this,
            [this] { quill::app::guarded([this] { DetectLayoutClick(); }); });
    // Without this policy the list does not emit customContextMenuRequested.
    FileList->setContextMenuPolicy(Qt::CustomContextMenu);
    // Only `this` and the position are captured, so the actions are read when the menu opens.
    // AddLostMemberAction is still null while this connection is made.
    connect(FileList, &QWidget::customContextMenuRequested, this, [this](const QPoint& where) {
        quill::app::guarded([this, where] {
            QMenu menu(this);
            menu.addAction(DetectLayoutAction);
            menu.addAction(AddLostMemberAction);
            // For a scrolling view the position is relative to the viewport, not to the list's
            // frame. exec() blocks until the menu closes, so the local menu lives long enough; its
            // actions belong to the window and outlive it.
            menu.exec(FileList->viewport()->mapToGlobal(where));
        });
    });
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    quill::app::guarded([this] { FormResize(); });
}

void TForm1::FormResize()
{
    // Works on the main window, not on whichever window raised the event.
    TForm1* window = Form1;
    if (window == nullptr) {
        return;
    }
    // Each resize may run this handler again, but the nested call finds that side already
    // corrected, so it ends. Sizes are read afresh for each test: 380 by 200 becomes 380 by 230,
    // then 400 by 230.
    if (window->height() < ClientHeight) {
        window->resize(window->width(), ClientHeight);
    }
    if (window->width() < ClientWidth) {
        window->resize(ClientWidth, window->height());
    }
}

// Loads into a copy of the fields' values and then writes all three back, so a value missing from
// the file sets its field to what it already held.
void TForm1::FormCreate()
{
    // The fields' initial values are the defaults of whatever the file lacks.
    quill::settings::WindowSettings values = fieldValues(*this);
    quill::settings::loadSettings(quill::settings::settingsPath(), values);
    PathE->setText(QString::fromStdString(values.path));
    // The list's own rule: -1 clears the selection, an index it does not hold
    // is ignored.
    block->setCurrentIndex(values.block);
    FileName->setText(QString::fromStdString(values.resultFileName));
}

// Saves the fields as they stand at closing, so an edit is remembered even when no join was
// started.
void TForm1::FormDestroy()
{
    quill::settings::saveSettings(quill::settings::settingsPath(), fieldValues(*this));
}
