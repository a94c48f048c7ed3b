/*
 * Builds a report dialog from an icon, a scrolling plain text and a row of buttons, and sizes and
 * places it by the text and the screen. A caller constructs it, adds buttons, names the default
 * and escape ones, then calls exec(), which fits the dialog before it shows. Mouse clicks and the
 * keys handled here end in the same click handler, which notes the button and closes the dialog,
 * so clickedButton() is read once exec() has returned.
 */
#include "ui/ReportDialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace quill::ui {

namespace {

// Widest text line, in average characters; longer lines wrap.
constexpr int WidestLineChars = 96;
// Room left on the screen for the window manager's frame and title bar.
constexpr int FrameAllowance = 64;

// NoIcon has no case of its own and gets the information picture as well.
QStyle::StandardPixmap standardPixmapOf(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Question:
        return QStyle::SP_MessageBoxQuestion;
    case QMessageBox::Warning:
        return QStyle::SP_MessageBoxWarning;
    case QMessageBox::Critical:
        return QStyle::SP_MessageBoxCritical;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

} // namespace

ReportDialog::ReportDialog(QWidget* parent, QMessageBox::Icon icon, const QString& text)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("ReportDialog"));
    setWindowTitle(QStringLiteral("Quillomere"));
    setSizeGripEnabled(true);

    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("ReportIcon"));
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    iconLabel->setPixmap(
        style()->standardIcon(standardPixmapOf(icon), nullptr, this).pixmap(iconSize, iconSize));
    iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    m_text = new QTextEdit(this);
    m_text->setObjectName(QStringLiteral("ReportText"));
    m_text->setReadOnly(true);
    m_text->setAcceptRichText(false);
    m_text->setPlainText(text);
    // Set after setReadOnly(), which changes these flags itself; in the other order keyboard
    // selection could be lost.
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QTextEdit::WidgetWidth);
    m_text->setFrameShape(QFrame::NoFrame);
    // Drawn as the dialog's own text, not as an input field.
    m_text->viewport()->setAutoFillBackground(false);
    // Keeps the text's size hint independent of its length; fitScreen() relies on that when it
    // subtracts this hint from the layout's.
    m_text->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);

    m_buttons = new QDialogButtonBox(Qt::Horizontal, this);
    m_buttons->setObjectName(QStringLiteral("ReportButtons"));
    // The button is noted before done() ends exec(). m_escape is read at click time, so it may be
    // set after construction; while none is set, a click gives Accepted whichever button it was.
    connect(m_buttons, &QDialogButtonBox::clicked, this, [this](QAbstractButton* button) {
        m_clicked = button;
        done(button == m_escape ? QDialog::Rejected : QDialog::Accepted);
    });

    auto* row = new QHBoxLayout;
    row->addWidget(iconLabel, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row, 1);
    layout->addWidget(m_buttons);
}

QPushButton* ReportDialog::addButton(const QString& text, QDialogButtonBox::ButtonRole role)
{
    QPushButton* button = m_buttons->addButton(text, role);
    // An auto-default button becomes the dialog's default on getting the focus; without this the
    // default mark would wander from the button setDefaultButton() chose.
    button->setAutoDefault(false);
    return button;
}

void ReportDialog::setDefaultButton(QPushButton* button)
{
    m_default = button;
    button->setDefault(true);
    button->setFocus(Qt::OtherFocusReason);
}

void ReportDialog::setEscapeButton(QPushButton* button)
{
    m_escape = button;
}

QString ReportDialog::text() const
{
    return m_text->toPlainText();
}

QList<QAbstractButton*> ReportDialog::buttons() const
{
    return m_buttons->buttons();
}

int ReportDialog::exec()
{
    fitScreen();
    // The text can hold the keyboard focus too, so the default button is given it again before the
    // dialog runs.
    if (m_default != nullptr)
        m_default->setFocus(Qt::OtherFocusReason);
    return QDialog::exec();
}

void ReportDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog would reject on Escape without a button; the answer is the
    // escape button's, and without one (a single button) the default's.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (QPushButton* answer = m_escape != nullptr ? m_escape : m_default) {
            answer->click();
            return;
        }
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The button the keyboard is on, as in a message box; from the
        // text, the default one.
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        // A focused button counts only when it belongs to the button box; otherwise the default
        // one answers, and with no default the key goes on to QDialog.
        QPushButton* answer =
            focused != nullptr && m_buttons->buttons().contains(focused) ? focused : m_default;
        if (answer != nullptr) {
            answer->click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void ReportDialog::fitScreen()
{
    const QScreen* screen =
        parentWidget() != nullptr ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    const QRect room = screen->availableGeometry();
    ensurePolished();
    layout()->activate();

    // Everything but the text: margins, the icon's column, the buttons.
    const QSize chrome = layout()->sizeHint() - m_text->sizeHint();
    const QFontMetrics metrics(m_text->font());
    int widest = 0;
    for (const QString& line : m_text->toPlainText().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // The scroll bar's width is set aside even when none will show, so that its appearing does not
    // rewrap the text.
    const int textMargins = 2 * static_cast<int>(m_text->document()->documentMargin()) +
                            m_text->frameWidth() * 2 +
                            style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // With 8-pixel average characters, 1920 pixels of screen and 100 of chrome this is min(768,
    // 1756) = 768, and longer lines wrap.
    const int widthLimit = std::min(metrics.averageCharWidth() * WidestLineChars,
                                    room.width() - FrameAllowance - chrome.width());
    const int textWidth = std::clamp(widest + textMargins, metrics.averageCharWidth() * 40,
                                     std::max(widthLimit, metrics.averageCharWidth() * 20));

    QTextDocument* document = m_text->document();
    // The document's width includes its own margins, so they are added back after textMargins took
    // them off; the height read next is that of the wrapped text.
    document->setTextWidth(textWidth - textMargins + 2 * document->documentMargin());
    const int textHeight = static_cast<int>(document->size().height()) + m_text->frameWidth() * 2;
    // On 1080 pixels of screen with 60 of chrome the limit is 956: a text 3000 pixels high gets
    // 956 and scrolls.
    const int heightLimit = room.height() - FrameAllowance - chrome.height();
    const QSize textSize(textWidth, std::clamp(textHeight, metrics.height() * 3,
                                               std::max(heightLimit, metrics.height() * 3)));
    m_text->setMinimumSize(std::min(textSize.width(), metrics.averageCharWidth() * 30),
                           std::min(textSize.height(), metrics.height() * 3));
    const QSize size = (textSize + chrome).boundedTo(room.size() - QSize(0, FrameAllowance));
    setMaximumSize(room.size() - QSize(0, FrameAllowance));
    resize(size);

    // Centred over the window, then pulled onto the screen with room for the
    // frame: Qt's own placement lets a tall dialog hang past the edge.
    const QWidget* over = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const QPoint centre = over != nullptr ? over->frameGeometry().center() : room.center();
    const int margin = FrameAllowance / 2;
    const int left = std::clamp(centre.x() - size.width() / 2, room.left() + margin / 4,
                                std::max(room.left(), room.right() - size.width() - margin / 4));
    // A dialog 1016 pixels high, centred at 539 on a screen of rows 0 to 1079, would start at 31;
    // the limits are 32 and 55, so it starts at 32.
    const int top = std::clamp(centre.y() - size.height() / 2, room.top() + margin,
                               std::max(room.top(), room.bottom() - size.height() - margin / 4));
    move(left, top);
}

} // namespace quill::ui
